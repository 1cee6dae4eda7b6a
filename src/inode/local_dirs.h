#pragma once

// The local parent chain of a new file. A file made here puts its directories into the ephemeral
// store, so that lookups and listings find it before the service does. Once the service holds
// the file (or the file is gone) those directories hold nothing of this machine, and left in
// place they would keep a directory that another writer empties alive here: listed, and a
// directory to `stat`, while a sibling emptied the same way disappears.
//
// Lock order: `local_dirs_mutex()` before ephemeral node locks and `itable` entries; held for no
// I/O.

#include <cstdint>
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

// A root tree with the number its commit was stored with (`data::NumberedRoot::seq`): of two,
// the higher number is never the older. 0: not numbered.
struct NumberedTree {
  client::Oid oid;
  std::uint64_t seq = 0;
};

// A directory made here is stamped with the number of the commit stored when it was made (a
// `mkdir`), or of the commit that emptied it away at the service (one kept as a local directory).
// A tree decides for such a directory only when numbered higher: an older tree may hold the path
// only because of what this instance removed since, and taking the directory out on its word
// would lose one a caller has just made. Unstamped directories (a new file's parent chain) follow
// every tree.
//
// The stamp for a directory made now; 0 when the stored commit cannot be read.
std::uint64_t local_dir_stamp(TulvLL& ll, const std::string& org, const std::string& repo);
// Stamps the local directories on `path` (repository-relative) below its first `skip` ones with
// at least `seq`.
void stamp_local_dirs(TulvLL& ll, const std::string& org, const std::string& repo,
                      std::string_view path, std::uint64_t seq, std::size_t skip);

// Removes the empty local directories from `dir_path` (repository-relative) up, deepest first,
// that the service's view holds as directories, so that each follows the service's view from
// then on. With `written`, the caller has just put a file below them at the service with the
// write whose commit has that number, and every one the number decides for goes. A directory made
// here that the service does not hold stays, as do ignored ones and every one that holds anything.
void prune_local_parents(TulvLL& ll, const std::string& org, const std::string& repo,
                         std::string_view dir_path, std::optional<std::uint64_t> written);

// When the view comes from the tree `before` to `now`: a local directory left empty at a path
// either tree holds as a directory is the service's directory (this instance emptied it, then a
// file arrived there, ours or another writer's), and goes, as do the empty ones above it that
// follow the service too; from then on the service's view decides whether it is listed, so that
// emptied elsewhere it disappears as its siblings do. One that neither tree holds was made here
// and never sent, and stays. From each of `dir_paths` up. Stamps as above.
void prune_followed_local_dirs(TulvLL& ll, const std::string& org, const std::string& repo,
                               std::span<const std::string> dir_paths,
                               const std::optional<NumberedTree>& before, const NumberedTree& now);

// The same for every empty local directory of the repository (a reset of its whole view).
void prune_all_followed_local_dirs(TulvLL& ll, const std::string& org, const std::string& repo,
                                   const std::optional<NumberedTree>& before,
                                   const NumberedTree& now);

}  // namespace tulv::inode
