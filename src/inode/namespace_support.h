#pragma once

// What the namespace operations (mkdir, rmdir, unlink, rename, symlink) share: the checks of a
// parent directory, the service's listing entry of a name, and the kind an existing entry has.
// Each helper reads one record or listing at a time and holds no lock when it returns.

#include <expected>
#include <optional>
#include <string_view>

#include "data/cache/tree_listing.h"
#include "inode/tulv_ll.h"

namespace tulv::inode {

// The root and organisation directories hold no repository entries.
std::expected<void, FsError> check_repo_interior_parent(const TulvLL& ll, Ino parent);
// A parent whose name left its directory takes no new children; an absent record passes.
std::expected<void, FsError> check_attached_parent(const TulvLL& ll, Ino parent);

// The entry `name` of the service's listing of directory `dir` at `location`; none when the
// listing lacks it or `dir` is not a service tree (a directory made here, an absent record).
std::expected<std::optional<data::TreeListingEntry>, FsError> service_child(
    TulvLL& ll, const RepoLocation& location, Ino dir, std::string_view name);

// The node that the ephemeral store holds for `name` in the directory at `dir_path`, or null.
storage::EphemeralNodePtr ephemeral_child(TulvLL& ll, const RepoLocation& location,
                                          std::string_view name);

// Whether the entry `name` of `dir` is a directory, judged from what knows it first: its record,
// its ephemeral node, the service's listing. An entry nothing knows counts as a file.
bool entry_is_dir(TulvLL& ll, const RepoLocation& location, Ino dir, std::string_view name);

}  // namespace tulv::inode
