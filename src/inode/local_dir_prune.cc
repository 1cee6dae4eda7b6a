// Pruning of a new file's local parent chain (see local_dirs.h).

#include <mutex>
#include <optional>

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

void prune_local_parents(TulvLL& ll, const std::string& org, const std::string& repo,
                         std::string_view dir_path, bool at_service) {
  data::TulvData& data = *ll.data();
  std::optional<client::Oid> root;
  if (!at_service) {
    // A directory the view does not hold is one made here, and stays.
    auto tree = data.resolve_root_tree(org, repo);
    if (!tree) return;
    root.emplace(tree->bytes());
  }
  std::string_view path = dir_path;
  while (!path.empty()) {
    if (data.is_ignored(org, repo, path, true)) return;
    if (root && !tree_holds_dir(data, org, repo, *root, path)) return;
    const auto [parent_path, name] = split_child_path(path);
    storage::EphemeralNodePtr removed;
    {
      std::unique_lock lock(local_dirs_mutex());
      storage::EphemeralNodePtr parent = ll.ephemeral().lookup_path(org, repo, parent_path);
      auto child = parent ? parent->lookup_child(name) : std::nullopt;
      if (child) {
        // One that holds anything, and so every one above it, stays.
        if (child->kind != storage::InodeKind::Directory || !child->node->read_dir().empty()) {
          return;
        }
        removed = parent->remove_child(name);
      }
    }
    path = parent_path;
  }
}

}  // namespace tulv::inode
