// Pruning of empty local directories that follow the service's (see local_dirs.h).

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/tree_paths.h"
#include "inode/local_dirs.h"
#include "inode/tulv_ll.h"

namespace tulv::inode {

namespace {

// Whether the tree below `root` holds a directory at `path` (empty: the root itself).
bool tree_holds_dir(data::TulvData& data, std::string_view org, std::string_view repo,
                    const client::Oid& root, std::string_view path) {
  auto tree = data::dir_tree_at_path(data, org, repo, root, path);
  return tree && tree->has_value();
}

}  // namespace

std::shared_mutex& local_dirs_mutex() {
  // Never destroyed: a pool thread may still make an entry while the process exits.
  static auto* mu = new std::shared_mutex();
  return *mu;
}

namespace {

// Removes the empty local directories from `dir_path` up, deepest first, for as long as
// `follows` says that a directory's path is the service's. The store is looked at first, so that
// a path with no local directory on it costs no tree listing.
template <class Follows>
void prune_chain(TulvLL& ll, const std::string& org, const std::string& repo,
                 std::string_view dir_path, const Follows& follows) {
  data::TulvData& data = *ll.data();
  // Whether the local entry at `parent`/`name` is a directory that holds nothing; none: no entry.
  auto empty_dir = [&](std::string_view parent_path, std::string_view name) -> std::optional<bool> {
    storage::EphemeralNodePtr parent = ll.ephemeral().lookup_path(org, repo, parent_path);
    auto child = parent ? parent->lookup_child(name) : std::nullopt;
    if (!child) return std::nullopt;
    return child->kind == storage::InodeKind::Directory && child->node->read_dir().empty();
  };
  std::string_view path = dir_path;
  while (!path.empty()) {
    const auto [parent_path, name] = split_child_path(path);
    const std::optional<bool> empty = empty_dir(parent_path, name);
    if (empty) {
      // One that holds anything, and so every one above it, stays.
      if (!*empty) return;
      if (data.is_ignored(org, repo, path, true)) return;
      if (!follows(path)) return;
      storage::EphemeralNodePtr removed;
      {
        std::unique_lock lock(local_dirs_mutex());
        // A child may have gone in while the trees were read.
        if (empty_dir(parent_path, name) != std::optional<bool>(true)) return;
        if (auto parent = ll.ephemeral().lookup_path(org, repo, parent_path)) {
          removed = parent->remove_child(name);
        }
      }
    }
    path = parent_path;
  }
}

// The repository-relative paths of the local directories below `node` that hold nothing.
void empty_local_dirs(const storage::EphemeralNodePtr& node, const std::string& path,
                      std::vector<std::string>& out) {
  for (const storage::EphemeralEntry& entry : node->read_dir()) {
    if (entry.kind != storage::InodeKind::Directory || !entry.node) continue;
    const std::string below = child_path(path, entry.name);
    if (entry.node->read_dir().empty()) {
      out.push_back(below);
    } else {
      empty_local_dirs(entry.node, below, out);
    }
  }
}

}  // namespace

void prune_local_parents(TulvLL& ll, const std::string& org, const std::string& repo,
                         std::string_view dir_path, bool at_service) {
  std::optional<client::Oid> root;
  if (!at_service) {
    // A directory the view does not hold is one made here, and stays.
    auto tree = ll.data()->resolve_root_tree(org, repo);
    if (!tree) return;
    root.emplace(tree->bytes());
  }
  prune_chain(ll, org, repo, dir_path, [&](std::string_view path) {
    return !root || tree_holds_dir(*ll.data(), org, repo, *root, path);
  });
}

void prune_followed_local_dirs(TulvLL& ll, const std::string& org, const std::string& repo,
                               std::span<const std::string> dir_paths,
                               const std::optional<client::Oid>& before, const client::Oid& now) {
  data::TulvData& data = *ll.data();
  auto follows = [&](std::string_view path) {
    return tree_holds_dir(data, org, repo, now, path) ||
           (before && *before != now && tree_holds_dir(data, org, repo, *before, path));
  };
  for (const std::string& dir : dir_paths) prune_chain(ll, org, repo, dir, follows);
}

void prune_all_followed_local_dirs(TulvLL& ll, const std::string& org, const std::string& repo,
                                   const std::optional<client::Oid>& before,
                                   const client::Oid& now) {
  std::vector<std::string> empty;
  if (auto root = ll.ephemeral().lookup_path(org, repo, "")) empty_local_dirs(root, "", empty);
  prune_followed_local_dirs(ll, org, repo, empty, before, now);
}

}  // namespace tulv::inode
