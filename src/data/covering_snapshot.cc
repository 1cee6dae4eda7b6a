/*
 * Repeats a snapshot refused as stale with a freshly read last operation id, up to a fixed number
 * of attempts, and turns the wire answer into a `CoveringCommit`.
 */
#include "data/covering_snapshot.h"

#include <utility>

#include "util/fault.h"

namespace tulv::data {

namespace {

// Each attempt is refused only when yet another operation landed since the change was read.
constexpr int kAttempts = 5;

}  // namespace

std::expected<CoveringCommit, DataError> snapshot_through_last_op(const client::VcsClient& client,
                                                                  const client::ChangeId& change,
                                                                  std::uint64_t last_op_id) {
  for (int attempt = 1;; ++attempt) {
    auto snap = client.snapshot(change, std::nullopt, last_op_id);
    if (!snap) {
      const bool stale = snap.error().code() == grpc::StatusCode::ABORTED;
      // Expecting 7 when 8 has landed is refused; the reread yields 8 and the second attempt
      // expects 8. The fifth refusal is returned.
      if (stale && attempt < kAttempts) {
        // If the reread fails, the caller gets the snapshot's stale error, not the reread's.
        auto now = client.get_change(change);
        if (now) {
          last_op_id = now->change.last_op_id();
          continue;
        }
      }
      return std::unexpected(
          DataError::sdk("snapshot", change.to_string(), std::move(snap.error())));
    }
    std::optional<client::Oid> commit;
    if (snap->has_commit_oid()) {
      // An id that does not parse leaves `commit` empty and ends in the same fault as a missing
      // one.
      if (auto id = client::Oid::from_wire(snap->commit_oid())) commit = *id;
    }
    if (!commit) {
      return std::unexpected(
          DataError::fault(util::Fault::internal("snapshot returned no commit OID")));
    }
    CoveringCommit out{.commit = client::CommitId(*commit),
                       .root = std::nullopt,
                       .covered_op_id = snap->compacted_through_op_id(),
                       .event_id = snap->evolog_id()};
    // An absent or unparsable root stays none, and the commit is still returned.
    if (snap->has_root_tree_oid()) {
      if (auto root = client::Oid::from_wire(snap->root_tree_oid())) {
        out.root = client::TreeId(*root);
      }
    }
    return out;
  }
}

}  // namespace tulv::data
