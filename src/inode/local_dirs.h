#pragma once

// The local parent chain of a new file. A file made here puts its directories into the ephemeral
// store, so that lookups and listings find it before the service does. Once the service holds
// the file (or the file is gone) those directories hold nothing of this machine, and left in
// place they would keep a directory that another writer empties alive here: listed, and a
// directory to `stat`, while a sibling emptied the same way disappears.
//
// Lock order: `local_dirs_mutex()` before ephemeral node locks and `itable` entries; held for no
// I/O.

#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "client/ids.h"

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

// When the view comes from the commit whose root tree is `before` to the one of `now`: a local
// directory left empty at a path either tree holds as a directory is the service's directory
// (this instance emptied it, then a file arrived there, ours or another writer's), and goes, as
// do the empty ones above it that follow the service too; from then on the service's view decides
// whether it is listed, so that emptied elsewhere it disappears as its siblings do. One that
// neither tree holds was made here and never sent, and stays. From each of `dir_paths` up.
void prune_followed_local_dirs(TulvLL& ll, const std::string& org, const std::string& repo,
                               std::span<const std::string> dir_paths,
                               const std::optional<client::Oid>& before, const client::Oid& now);

// The same for every empty local directory of the repository (a reset of its whole view).
void prune_all_followed_local_dirs(TulvLL& ll, const std::string& org, const std::string& repo,
                                   const std::optional<client::Oid>& before,
                                   const client::Oid& now);

}  // namespace tulv::inode
