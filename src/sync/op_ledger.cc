#include "sync/op_ledger.h"

#include <algorithm>
#include <optional>

namespace tulv::sync {

bool OpLedger::record(
    std::uint64_t op_id,
    const google::protobuf::RepeatedPtrField<vcs::FsInvalidation>& invalidations) {
  // The stream brings operations in order: the catch-up's operations it has passed are behind
  // it for good, and only the very operation a catch-up took in is a copy. Another one below
  // what a catch-up read (one our own commit holds, which the catch-up did not list) is new
  // here, and its late check applies it to the view.
  const bool copy = caught_up.contains(op_id);
  caught_up.erase(caught_up.begin(), caught_up.upper_bound(op_id));
  if (copy) return false;
  add(op_id, invalidations);
  return true;
}

bool OpLedger::catch_up(
    std::uint64_t op_id,
    const google::protobuf::RepeatedPtrField<vcs::FsInvalidation>& invalidations) {
  if (op_id <= received_op_id) return false;
  add(op_id, invalidations);
  caught_up.insert(op_id);
  return true;
}

bool OpLedger::stepped_over(
    std::uint64_t op_id,
    const google::protobuf::RepeatedPtrField<vcs::FsInvalidation>& invalidations) {
  // The stream or a catch-up recorded it already: both make the client forget it, so this is
  // only one that came between the client's copy and this step.
  if (ops.contains(op_id) || caught_up.contains(op_id)) return false;
  add(op_id, invalidations);
  caught_up.insert(op_id);
  // A replaced ledger's witnesses: its other paths are not known here either.
  if (auto it = ops.find(op_id); it != ops.end() && unknown_paths(it->second)) {
    lost_through = std::max(lost_through, op_id);
  }
  return true;
}

void OpLedger::add(std::uint64_t op_id,
                   const google::protobuf::RepeatedPtrField<vcs::FsInvalidation>& invalidations) {
  const bool overflowed_before = hints.overflowed();
  received_op_id = std::max(received_op_id, op_id);
  OpInvalidations& op = ops[op_id];
  for (const vcs::FsInvalidation& inv : invalidations) {
    hints.record(inv.path(), inv.recursive());
    op.emplace_back(inv.path(), inv.recursive());
  }
  hints.note_op(op_id);
  // Past the cap the paths are no longer known one by one: advances reset until one covers them.
  if (hints.overflowed()) {
    lost_through = received_op_id;
    // The others were cut down when the cap was passed.
    keep_witnesses(overflowed_before ? std::optional(op_id) : std::nullopt);
  }
}

bool unknown_paths(const OpInvalidations& paths) {
  return std::ranges::any_of(paths, [](const auto& p) { return p.first.empty() && p.second; });
}

namespace {

void keep_witnesses_of(OpInvalidations& paths) {
  if (paths.size() <= kWitnessPaths || unknown_paths(paths)) return;
  paths.resize(kWitnessPaths);
  paths.emplace_back(std::string(), true);
}

}  // namespace

void OpLedger::keep_witnesses(std::optional<std::uint64_t> only) {
  if (ops.size() > max_kept_ops) {
    ops.clear();
    dropped_through = std::max(dropped_through, received_op_id);
  } else if (only) {
    if (auto it = ops.find(*only); it != ops.end()) keep_witnesses_of(it->second);
  } else {
    for (auto& [op_id, paths] : ops) keep_witnesses_of(paths);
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
                    .dropped_through = dropped_through,
                    .received_op_id = received_op_id,
                    .next_commit_covers = next_commit_covers};
}

void OpLedger::requeue(const std::map<std::uint64_t, OpInvalidations>& back) {
  if (back.empty()) return;
  for (const auto& [op_id, paths] : back) {
    for (const auto& [path, recursive] : paths) hints.record(path, recursive);
    hints.note_op(op_id);
    ops.emplace(op_id, paths);
    if (unknown_paths(paths)) lost_through = std::max(lost_through, op_id);
  }
  if (hints.overflowed()) {
    lost_through = std::max(lost_through, received_op_id);
    keep_witnesses();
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
  if (unknown_paths(paths) && (window->first_unknown == 0 || op_id < window->first_unknown)) {
    window->first_unknown = op_id;
  }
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
