#pragma once

// Readiness of a repository for the change and bookmark operations: its state loaded into the
// data layer, a generation of realtime watchers following its current change, and its local
// view brought up to date when an earlier switch could not reset it. Also the reset every
// switch of the write target ends with.
//
// Blocking; any number of calls may run at once, for the same repository too (the data layer
// keeps one state per repository, the inode layer one watcher generation).

#include <expected>
#include <string>

#include "inode/tulv_ll.h"
#include "storage/fs_error.h"
#include "sync/sync_state.h"

namespace tulv::sync {

// Loads the repository's state when it has none (at its configured revision, else at the
// default bookmark of its record) and makes sure its watchers follow its current change. A
// repository whose view is marked stale is reset first; a failed reset fails the call and keeps
// the mark. Once loaded and followed, it makes no service call.
std::expected<void, storage::FsError> ensure_repo_ready(inode::TulvLL& ll, SyncState& sync,
                                                        const std::string& org,
                                                        const std::string& repo);

// Resets the repository's view to its write target when an earlier switch could not; every
// operation on the repository's files and changes runs it first, so none of them sees the change
// that was left. A failed reset fails the caller and keeps the mark. A repair the inode layer
// owes the view (`TulvLL::repair_owed_view`) runs first, on the same terms.
std::expected<void, storage::FsError> run_pending_reset(inode::TulvLL& ll, SyncState& sync,
                                                        const std::string& org,
                                                        const std::string& repo);

// Resets the repository's local view after its write target switched, to `root` when the switch
// produced it, else to the tree of the write target's commit. A failed reset marks the view
// stale in `sync` and is returned; the switch itself stays.
std::expected<void, storage::FsError> reset_after_switch(inode::TulvLL& ll, SyncState& sync,
                                                         const std::string& org,
                                                         const std::string& repo,
                                                         const std::optional<client::TreeId>& root);

}  // namespace tulv::sync
