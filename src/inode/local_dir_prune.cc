// Pruning of empty local directories that follow the service's (see local_dirs.h).

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/tree_paths.h"
#include "inode/inode_record.h"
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

// Whether no directory loaded on the way to `path` (the repository root included) lists another
// tree than the one `root` holds there: a lookup on the path then reads what `root` says.
bool view_follows_root(TulvLL& ll, const std::string& org, const std::string& repo,
                       const client::Oid& root, std::string_view path) {
  const InodeTable& table = ll.table();
  std::string prefix;
  bool top = true;
  for (const auto& [dir, name] : table.known_chain(org, repo, path)) {
    if (!top) prefix = child_path(prefix, name);
    top = false;
    auto tree = data::dir_tree_at_path(*ll.data(), org, repo, root, prefix);
    if (!tree) return false;
    // A directory made here lists no tree of its own.
    const bool other =
        table.itable()
            .with(dir,
                  [&](const InodeRecord& r) {
                    const VcsEntry* now = r.backing.vcs_entry();
                    return now != nullptr && now->tree() && (!*tree || now->tree()->oid != **tree);
                  })
            .value_or(false);
    if (other) return false;
  }
  return true;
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
  // The local directory at `parent`/`name` when it holds nothing; none: no entry. `held` is set
  // when an entry is there but is no empty directory.
  auto empty_dir = [&](std::string_view parent_path, std::string_view name,
                       bool& held) -> storage::EphemeralNodePtr {
    held = false;
    storage::EphemeralNodePtr parent = ll.ephemeral().lookup_path(org, repo, parent_path);
    auto child = parent ? parent->lookup_child(name) : std::nullopt;
    if (!child) return nullptr;
    if (child->kind == storage::InodeKind::Directory && child->node->read_dir().empty()) {
      return std::move(child->node);
    }
    held = true;
    return nullptr;
  };
  std::string_view path = dir_path;
  while (!path.empty()) {
    const auto [parent_path, name] = split_child_path(path);
    bool held = false;
    const storage::EphemeralNodePtr empty = empty_dir(parent_path, name, held);
    // One that holds anything, and so every one above it, stays.
    if (held) return;
    if (empty) {
      if (data.is_ignored(org, repo, path, true)) return;
      const std::uint64_t stamp = empty->stamp();
      if (!follows(path, stamp)) return;
      storage::EphemeralNodePtr removed;
      {
        std::unique_lock lock(local_dirs_mutex());
        // A child may have gone in while the trees were read, or the directory been made again.
        if (empty_dir(parent_path, name, held) != empty || empty->stamp() != stamp) return;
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

// Whether a tree numbered `seq` decides for a directory stamped `stamp` (see local_dirs.h).
bool decides(std::uint64_t seq, std::uint64_t stamp) { return stamp == 0 || seq > stamp; }

}  // namespace

std::uint64_t local_dir_stamp(TulvLL& ll, const std::string& org, const std::string& repo) {
  auto root = ll.data()->resolve_numbered_root(org, repo);
  return root ? root->seq : 0;
}

void stamp_local_dirs(TulvLL& ll, const std::string& org, const std::string& repo,
                      std::string_view path, std::uint64_t seq, std::size_t skip) {
  storage::EphemeralNodePtr node = ll.ephemeral().lookup_path(org, repo, "");
  for (std::size_t start = 0, depth = 0; node && start < path.size(); ++depth) {
    const std::size_t cut = std::min(path.find('/', start), path.size());
    auto child = node->lookup_child(path.substr(start, cut - start));
    if (!child || child->kind != storage::InodeKind::Directory) return;
    if (depth >= skip) child->node->raise_stamp(seq);
    node = std::move(child->node);
    start = cut + 1;
  }
}

void prune_local_parents(TulvLL& ll, const std::string& org, const std::string& repo,
                         std::string_view dir_path, std::optional<std::uint64_t> written) {
  if (written) {
    prune_chain(ll, org, repo, dir_path,
                [&](std::string_view, std::uint64_t stamp) { return decides(*written, stamp); });
    return;
  }
  // A directory the view does not hold is one made here, and stays.
  auto root = ll.data()->resolve_numbered_root(org, repo);
  if (!root) return;
  const client::Oid tree(root->tree.bytes());
  prune_chain(ll, org, repo, dir_path, [&](std::string_view path, std::uint64_t stamp) {
    // The repository names another writer's commit before its bring-in re-points the loaded
    // directories: a lookup meanwhile reads the older listing, which lacks the directory, and
    // would find it nowhere. The bring-in prunes it itself once the view shows that commit.
    return decides(root->seq, stamp) && tree_holds_dir(*ll.data(), org, repo, tree, path) &&
           view_follows_root(ll, org, repo, tree, split_child_path(path).first);
  });
}

void prune_followed_local_dirs(TulvLL& ll, const std::string& org, const std::string& repo,
                               std::span<const std::string> dir_paths,
                               const std::optional<NumberedTree>& before, const NumberedTree& now) {
  data::TulvData& data = *ll.data();
  auto follows = [&](std::string_view path, std::uint64_t stamp) {
    if (decides(now.seq, stamp) && tree_holds_dir(data, org, repo, now.oid, path)) return true;
    return before && before->oid != now.oid && decides(before->seq, stamp) &&
           tree_holds_dir(data, org, repo, before->oid, path);
  };
  for (const std::string& dir : dir_paths) prune_chain(ll, org, repo, dir, follows);
}

void prune_all_followed_local_dirs(TulvLL& ll, const std::string& org, const std::string& repo,
                                   const std::optional<NumberedTree>& before,
                                   const NumberedTree& now) {
  std::vector<std::string> empty;
  if (auto root = ll.ephemeral().lookup_path(org, repo, "")) empty_local_dirs(root, "", empty);
  prune_followed_local_dirs(ll, org, repo, empty, before, now);
}

}  // namespace tulv::inode
