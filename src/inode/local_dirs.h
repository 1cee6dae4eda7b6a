#pragma once

// The local parent chain of a new file. A file made here puts its directories into the ephemeral
// store, so that lookups and listings find it before the service does. Once the service holds
// the file (or the file is gone) those directories hold nothing of this machine, and left in
// place they would keep a directory that another writer empties alive here: listed, and a
// directory to `stat`, while a sibling emptied the same way disappears.
//
// Lock order: `local_dirs_mutex()` before ephemeral node locks and `itable` entries; held for no
// I/O.

#include <shared_mutex>
#include <string>
#include <string_view>

namespace tulv::inode {

class TulvLL;

// Shared by whoever finds or makes a local parent chain and puts a child into it (create,
// mkdir, an ignored link), exclusive while `prune_local_parents` takes an empty directory out,
// so that no child goes into a directory that is being removed. One for the process: each hold
// is a few steps of the ephemeral store.
std::shared_mutex& local_dirs_mutex();

// Removes the empty local directories from `dir_path` (repository-relative) up, deepest first,
// that the service's view holds as directories (all of them when `at_service`: the caller has
// just put a file below them there), so that each follows the service's view from then on. A
// directory made here that the service does not hold stays, as do ignored ones and every one
// that holds anything.
void prune_local_parents(TulvLL& ll, const std::string& org, const std::string& repo,
                         std::string_view dir_path, bool at_service);

}  // namespace tulv::inode
