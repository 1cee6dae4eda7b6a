#pragma once

// Selective realtime invalidation: after another writer moved the watched change to a new
// commit, the repository root and the loaded directories on the way to each changed path are
// re-pointed at their new trees, and only the inodes of the changed paths are evicted. Any
// failure leaves the job to the full reset of the repository, which the caller then runs.
//
// Runs on the evolution-log watcher's thread, with no lock of its own; it takes inode-table
// entries one at a time and lists trees with no lock held.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inode/tulv_ll.h"
#include "storage/fs_error.h"
#include "sync/realtime_hints.h"

namespace tulv::sync {

// `root_tree`, when given, is the root tree of the commit the repository holds now, resolved by
// the caller with its number; otherwise it is resolved here. A directory holding the id of a
// newer root keeps it.
std::expected<void, storage::FsError> apply_realtime_invalidation(
    inode::TulvLL& ll, const std::string& org, const std::string& repo,
    const InvalidationHints& hints, std::optional<data::NumberedRoot> root_tree = std::nullopt);

// Evicts the inode `path` names beneath `start` and, when `recursive`, every inode loaded
// beneath it. A path that is not loaded leaves everything as it is.
std::expected<void, storage::FsError> invalidate_dir_children(
    inode::TulvLL& ll, const std::string& org, const std::string& repo, inode::Ino start,
    std::string_view path, bool recursive);

// `element`, then every inode loaded beneath it, breadth first.
std::vector<inode::StaleDescendant> collect_subtree(const inode::TulvLL& ll,
                                                    const inode::StaleDescendant& element);

// The distinct parent directories of the paths ("" for the repository root), shallowest first,
// paths of one depth in byte order.
std::vector<std::string> sorted_parent_paths(const std::vector<std::string>& paths);

}  // namespace tulv::sync
