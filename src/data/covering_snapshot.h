#pragma once

// A commit that holds every operation applied to a change so far. A change's answer names its
// current commit and its last operation id, but not which operations that commit holds: one
// applied and not yet snapshotted counts in the id and is in no commit. Where a view must know
// what its commit covers (a switch onto a change, the refresh after a stale write with no
// watchers following), a snapshot expecting the change's last id makes such a commit.

#include <cstdint>
#include <expected>
#include <optional>

#include "client/ids.h"
#include "client/vcs_client.h"
#include "data/data_error.h"

namespace tulv::data {

struct CoveringCommit {
  client::CommitId commit;
  // The commit's root tree, when the answer named it.
  std::optional<client::TreeId> root;
  // Every operation of the change up to this id is in `commit`.
  std::uint64_t covered_op_id = 0;
  // The commit's entry in the change's evolution log.
  std::uint64_t event_id = 0;
};

// Snapshots `change` expecting `last_op_id`; when another writer's operation came meanwhile (the
// snapshot is refused as stale) the change is asked for again and the snapshot made again, a few
// times.
std::expected<CoveringCommit, DataError> snapshot_through_last_op(const client::VcsClient& client,
                                                                  const client::ChangeId& change,
                                                                  std::uint64_t last_op_id);

}  // namespace tulv::data
