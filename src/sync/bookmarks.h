#pragma once

// The bookmark operations of a repository: list every bookmark, create one, move one. Bookmarks
// live on the service and are never cached; none of these touches the write target, the
// realtime watchers or the inodes. Each runs in its INFO span (target "tulvfs_core::tulv_ll")
// named after the operation and begins with `ensure_repo_ready`.
//
// `create_bookmark` and `move_bookmark` hold the repository's write handle (not upgraded) across
// their service calls, so they run one at a time with the repository's file operations and
// switches, but not with its readers.
//
// Blocking; any number of calls may run at once.

#include <expected>
#include <string>
#include <vector>

#include "data/core_options.h"
#include "inode/tulv_ll.h"
#include "storage/fs_error.h"
#include "sync/sync_state.h"

namespace tulv::sync {

// Every bookmark's name, page after page, in the service's order ("refs/heads/" cut off). A
// failed page fails the call and drops what was read.
std::expected<std::vector<std::string>, storage::FsError> list_bookmarks(inode::TulvLL& ll,
                                                                         SyncState& sync,
                                                                         const std::string& org,
                                                                         const std::string& repo);

// A bookmark `name` at `rev`'s commit. Refused for read-only repositories before anything is
// sent.
std::expected<void, storage::FsError> create_bookmark(inode::TulvLL& ll, SyncState& sync,
                                                      const std::string& org,
                                                      const std::string& repo,
                                                      const std::string& name,
                                                      const data::RevSelector& rev);

// Moves bookmark `name` to `rev`'s commit, provided nobody moved it since its ref was read.
std::expected<void, storage::FsError> move_bookmark(inode::TulvLL& ll, SyncState& sync,
                                                    const std::string& org, const std::string& repo,
                                                    const std::string& name,
                                                    const data::RevSelector& rev);

}  // namespace tulv::sync
