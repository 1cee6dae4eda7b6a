#include "sync/op_ledger.h"

#include <algorithm>

namespace tulv::sync {

void OpLedger::record(
    std::uint64_t op_id,
    const google::protobuf::RepeatedPtrField<vcs::FsInvalidation>& invalidations) {
  received_op_id = std::max(received_op_id, op_id);
  OpInvalidations& op = ops[op_id];
  for (const vcs::FsInvalidation& inv : invalidations) {
    hints.record(inv.path(), inv.recursive());
    op.emplace_back(inv.path(), inv.recursive());
  }
  hints.note_op(op_id);
  // Past the cap the paths are no longer known one by one: advances reset until one covers them.
  if (hints.overflowed()) {
    ops.clear();
    lost_through = received_op_id;
  }
}

InvalidationHints OpLedger::drain_hints() {
  ops.clear();
  return hints.take();
}

DrainedOps OpLedger::drain() {
  const InvalidationHints taken = hints.take();
  return DrainedOps{.ops = std::exchange(ops, {}),
                    .overflowed = taken.overflowed() || lost_through > 0,
                    .lost_through = lost_through,
                    .received_op_id = received_op_id,
                    .next_commit_covers = next_commit_covers};
}

void OpLedger::requeue(const std::map<std::uint64_t, OpInvalidations>& back) {
  if (back.empty()) return;
  for (const auto& [op_id, paths] : back) {
    for (const auto& [path, recursive] : paths) hints.record(path, recursive);
    hints.note_op(op_id);
    ops.emplace(op_id, paths);
  }
  if (hints.overflowed()) {
    ops.clear();
    lost_through = std::max(lost_through, received_op_id);
  }
}

void OpLedger::cover_next_commit(std::uint64_t op_id) {
  next_commit_covers = std::max(next_commit_covers, op_id);
}

void OpLedger::cover_view_commit(std::uint64_t op_id) {
  view_covers = std::max(view_covers, op_id);
}

LateOp OpLedger::late(std::uint64_t op_id, OpInvalidations paths) {
  if (known(op_id)) return LateOp{.paths = std::move(paths), .check = std::nullopt};
  // A later operation on one of its paths may come after the window's commit: what the path
  // names there can be this one's doing, so it is no proof for the later one.
  for (const auto& [path, recursive] : paths) window->first_ops.try_emplace(path, op_id);
  return LateOp{.paths = std::move(paths), .check = window};
}

std::optional<LateOp> OpLedger::late_candidate(std::uint64_t op_id) {
  if (!known(op_id) && !possible(op_id)) return std::nullopt;
  auto it = ops.find(op_id);
  if (it == ops.end()) return std::nullopt;
  return late(op_id, it->second);
}

std::map<std::uint64_t, LateOp> OpLedger::late_candidates() {
  std::map<std::uint64_t, LateOp> out;
  for (const auto& [op_id, paths] : ops) {
    if (known(op_id) || possible(op_id)) out.emplace(op_id, late(op_id, paths));
  }
  return out;
}

}  // namespace tulv::sync
