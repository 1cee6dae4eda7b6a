#pragma once

// The change operations of a repository: start a new change from a revision and write into it,
// make an existing change the one written into, read where the repository stands, and list the
// changes behind its current commit. Each runs in its INFO span (target "tulvfs_core::tulv_ll")
// named after the operation, begins with `ensure_repo_ready`, and returns the data layer's
// errors as `FsError::Data`.
//
// A switch (`new_change`, `edit_change`) replaces the write target under the repository's write
// lock, lets it go, then resets the repository's local view (unflushed content beneath it is
// dropped) and restarts its realtime watchers. A failed reset or restart is returned while the
// switch stays in force; a failed reset is also remembered in `SyncState`.
//
// Blocking; any number of calls may run at once.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "client/listings.h"
#include "data/core_options.h"
#include "data/tulv_data.h"
#include "inode/tulv_ll.h"
#include "storage/fs_error.h"
#include "sync/sync_state.h"

namespace tulv::sync {

// A new change whose parent is `rev`'s commit, with `message` when given, becomes the write
// target; its id is returned. Refused for read-only repositories before anything is sent.
std::expected<client::ChangeId, storage::FsError> new_change(
    inode::TulvLL& ll, SyncState& sync, const std::string& org, const std::string& repo,
    const data::RevSelector& rev, const std::optional<std::string>& message);

// Makes the change `rev` names the write target (`EmptyRoot`: no change, the empty tree) and
// returns its id. Read-only repositories switch what they read.
std::expected<client::ChangeId, storage::FsError> edit_change(inode::TulvLL& ll, SyncState& sync,
                                                              const std::string& org,
                                                              const std::string& repo,
                                                              const data::RevSelector& rev);

// `Change` with the write target's change id, or `EmptyRoot` when it is zero.
std::expected<data::RevSelector, storage::FsError> current_rev(inode::TulvLL& ll, SyncState& sync,
                                                               const std::string& org,
                                                               const std::string& repo);

// The write target's change and commit ids, zero ids included.
std::expected<data::ChangeAndCommit, storage::FsError> current_change(inode::TulvLL& ll,
                                                                      SyncState& sync,
                                                                      const std::string& org,
                                                                      const std::string& repo);

std::expected<client::CommitId, storage::FsError> current_commit_oid(inode::TulvLL& ll,
                                                                     SyncState& sync,
                                                                     const std::string& org,
                                                                     const std::string& repo);

// At most `limit` changes (0: every one) from the current commit, in the service's order. Pages
// are requested only while more changes are wanted.
std::expected<std::vector<client::ChangeSummary>, storage::FsError> list_changes(
    inode::TulvLL& ll, SyncState& sync, const std::string& org, const std::string& repo,
    std::uint64_t limit);

}  // namespace tulv::sync
