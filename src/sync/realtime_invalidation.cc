#include "sync/realtime_invalidation.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>

#include "inode/inode_record.h"
#include "inode/local_dirs.h"
#include "sync/realtime_hint_path.h"
#include "util/log.h"

namespace tulv::sync {

namespace {

using inode::Ino;
using inode::InodeBacking;
using inode::InodeKind;
using inode::InodeRecord;
using inode::StaleDescendant;
using inode::tree_backing;
using storage::FsError;

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty()) out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The path's components joined by single slashes.
std::string normalized(std::string_view path) {
  std::string out;
  for (std::string_view part : components(path)) {
    if (!out.empty()) out.push_back('/');
    out.append(part);
  }
  return out;
}

std::pair<std::string_view, std::string_view> split_last(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// The loaded directory `dir` names beneath `start`, or none. A directory evicted on the way
// may still have entries loaded under its number, which a later lookup finds again.
std::optional<Ino> loaded_dir(inode::TulvLL& ll, Ino start, std::string_view dir) {
  Ino current = start;
  for (std::string_view part : components(dir)) {
    auto child = ll.table().known_child(current, part);
    if (!child) return std::nullopt;
    auto record = ll.table().get(*child);
    if (record && (record->detached || record->attr.itype != InodeKind::Directory)) {
      return std::nullopt;
    }
    current = *child;
  }
  return current;
}

// Re-points the loaded directories on the way to `parent` at the new trees. A directory on the
// way that is gone or became something else is named in `gone`: what was loaded beneath it is
// stale, and goes once the local directories are pruned.
std::expected<void, FsError> walk_parent(inode::TulvLL& ll, const std::string& org,
                                         const std::string& repo, Ino root,
                                         const data::NumberedRoot& root_tree,
                                         std::string_view parent, std::vector<std::string>& gone) {
  Ino current = root;
  client::Oid tree = root_tree.tree.oid();
  std::string walked;
  for (std::string_view part : components(parent)) {
    if (!walked.empty()) walked.push_back('/');
    walked.append(part);
    auto listing = ll.data()->list_tree_shared(org, repo, tree);
    if (!listing) return std::unexpected(FsError(std::move(listing.error())));
    const auto& entries = **listing;
    auto entry = std::find_if(entries.begin(), entries.end(),
                              [&](const data::TreeListingEntry& e) { return e.name == part; });
    if (entry == entries.end() || entry->kind != data::TreeEntryKind::Tree) {
      gone.push_back(walked);
      return {};
    }
    auto child = ll.table().known_child(current, part);
    if (!child) return {};
    std::optional<InodeBacking> old;
    bool updated = false;
    const inode::WallTime now = ll.wall_now();
    ll.table().itable().update(*child, [&](InodeRecord& r) {
      if (r.detached || r.attr.itype != InodeKind::Directory) return;
      updated = true;
      // A write of ours finished after this root was read: its id is the newer.
      if (root_tree.seq != 0 && root_tree.seq < r.tree_seq) return;
      if (root_tree.seq != 0) r.tree_seq = root_tree.seq;
      // Names another writer made or removed here show from the time they were taken in.
      if (r.backing != tree_backing(entry->oid)) r.attr.mtime = std::max(r.attr.mtime, now);
      old.emplace(std::exchange(r.backing, tree_backing(entry->oid)));
      r.attr.perm = inode::perm_from_git_mode(entry->mode);
      r.attr.size = entry->size;
    });
    old.reset();
    if (!updated) {
      // Evicted once nothing held it (also while this walk ran): directories may still be
      // loaded beneath it under its number, and a lookup of it finds them again, so they are
      // re-pointed too.
      if (ll.table().get(*child)) return {};
      current = *child;
      tree = entry->oid;
      continue;
    }
    if (const auto& invalidator = ll.invalidator()) invalidator->invalidate_inode(*child);
    current = *child;
    tree = entry->oid;
  }
  return {};
}

}  // namespace

std::vector<std::string> sorted_parent_paths(const std::vector<std::string>& paths) {
  std::set<std::string> parents;
  for (const std::string& path : paths) parents.emplace(split_last(path).first);
  std::vector<std::string> out(parents.begin(), parents.end());
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return components(a).size() < components(b).size();
  });
  return out;
}

std::vector<StaleDescendant> collect_subtree(const inode::TulvLL& ll,
                                             const StaleDescendant& element) {
  std::unordered_map<Ino, std::vector<StaleDescendant>> children;
  ll.table().itable().for_each([&](const Ino& ino, const InodeRecord& r) {
    if (r.attr.parent)
      children[*r.attr.parent].push_back(StaleDescendant{r.name, ino, *r.attr.parent});
  });
  std::vector<StaleDescendant> out;
  std::deque<StaleDescendant> queue{element};
  while (!queue.empty()) {
    StaleDescendant next = std::move(queue.front());
    queue.pop_front();
    if (auto it = children.find(next.ino); it != children.end()) {
      for (StaleDescendant& c : it->second) queue.push_back(std::move(c));
      children.erase(it);
    }
    out.push_back(std::move(next));
  }
  return out;
}

std::expected<void, FsError> invalidate_dir_children(inode::TulvLL& ll, const std::string& org,
                                                     const std::string& repo, Ino start,
                                                     std::string_view path, bool recursive) {
  auto [dir_part, name] = split_last(path);
  auto dir = loaded_dir(ll, start, dir_part);
  if (!dir) return {};
  const auto& invalidator = ll.invalidator();
  if (invalidator) invalidator->invalidate_entry(*dir, name);
  auto child = ll.table().known_child(*dir, name);
  if (!child) return {};
  auto record = ll.table().get(*child);
  if (!record) return {};
  StaleDescendant element{record->name, *child, *dir};
  std::vector<StaleDescendant> stale =
      recursive ? collect_subtree(ll, element) : std::vector<StaleDescendant>{element};
  if (storage::WriteWal* wal = ll.file_wal()) {
    // The subtree comes parents first, so each path is built from its parent's.
    std::unordered_map<Ino, std::string> paths{{element.ino, std::string(path)}};
    for (const StaleDescendant& s : stale) {
      if (s.ino != element.ino) paths[s.ino] = paths[s.parent] + "/" + s.name;
      auto state = wal->entry_state(s.ino);
      if (state && state->dirty) {
        TULV_WARN(inode::kLlTarget,
                  "dropping unflushed content after the change was updated elsewhere", {"org", org},
                  {"repo", repo}, {"addr", s.ino}, {"path", paths[s.ino]});
      }
    }
  }
  ll.evict_stale_descendants(stale);
  return {};
}

namespace {

// A hinted path, normalised.
struct Hint {
  std::string path;
  bool recursive;
};

// What an update changed: the hinted paths, the same paths alone, and their parent directories
// shallowest first.
struct ChangedPaths {
  std::vector<Hint> hints;
  std::vector<std::string> paths;
  std::vector<std::string> parents;
};

// The hints' paths normalised; a path that is empty or leaves its directory fails the update.
std::expected<ChangedPaths, FsError> changed_paths(const InvalidationHints& hints) {
  if (hints.paths().empty()) {
    return std::unexpected(FsError::internal("realtime invalidation had no paths"));
  }
  ChangedPaths out;
  for (const auto& [path, recursive] : hints.paths()) {
    std::string inside = normalized(path);
    if (inside.empty())
      return std::unexpected(FsError::internal("empty realtime invalidation path"));
    if (has_dot_component(inside)) {
      return std::unexpected(FsError::internal("realtime invalidation path leaves its directory"));
    }
    out.paths.push_back(inside);
    out.hints.push_back(Hint{std::move(inside), recursive});
  }
  out.parents = sorted_parent_paths(out.paths);
  return out;
}

// Only what the change touched shows a new time: the hinted entries and what lies below them,
// and the directories whose listings hold them.
void renew_changed_times(inode::TulvLL& ll, const std::string& org, const std::string& repo,
                         const ChangedPaths& changed) {
  std::vector<inode::RepoTimes::Changed> times;
  times.reserve(changed.hints.size() + changed.parents.size());
  for (const Hint& hint : changed.hints) times.push_back({hint.path, true});
  for (const std::string& parent : changed.parents) times.push_back({parent, false});
  ll.renew_entry_times(org, repo, times);
}

// The numbered tree the first loaded repository root that holds one shows.
std::optional<inode::NumberedTree> tree_shown_before(inode::TulvLL& ll,
                                                     std::span<const Ino> roots) {
  for (Ino root : roots) {
    auto shown = ll.table()
                     .itable()
                     .with(root,
                           [](const InodeRecord& r) -> std::optional<inode::NumberedTree> {
                             const inode::VcsEntry* vcs = r.backing.vcs_entry();
                             if (vcs == nullptr || !vcs->tree()) return std::nullopt;
                             return inode::NumberedTree{vcs->tree()->oid, r.tree_seq};
                           })
                     .value_or(std::nullopt);
    if (shown) return shown;
  }
  return std::nullopt;
}

// Re-points the repository root `root` at the new root tree, then the loaded directories on the
// way to each of `parents` (see `walk_parent`); `now` is the time a changed listing shows.
std::expected<void, FsError> repoint_root_and_parents(inode::TulvLL& ll, const std::string& org,
                                                      const std::string& repo, Ino root,
                                                      const data::NumberedRoot& root_tree,
                                                      std::span<const std::string> parents,
                                                      inode::WallTime now,
                                                      std::vector<std::string>& gone) {
  std::optional<InodeBacking> old;
  ll.table().itable().update(root, [&](InodeRecord& r) {
    if (root_tree.seq != 0 && root_tree.seq < r.tree_seq) return;
    if (root_tree.seq != 0) r.tree_seq = root_tree.seq;
    const InodeBacking taken_in = tree_backing(root_tree.tree.oid());
    if (r.backing != taken_in) r.attr.mtime = std::max(r.attr.mtime, now);
    old.emplace(std::exchange(r.backing, taken_in));
  });
  old.reset();
  for (const std::string& parent : parents) {
    if (auto walked = walk_parent(ll, org, repo, root, root_tree, parent, gone); !walked) {
      return walked;
    }
  }
  return {};
}

// Evicts below `root` what was loaded beneath the directories the new tree lost, and the hinted
// paths (beneath those marked recursive too).
std::expected<void, FsError> evict_changed(inode::TulvLL& ll, const std::string& org,
                                           const std::string& repo, Ino root,
                                           std::span<const std::string> gone,
                                           std::span<const Hint> hints) {
  for (const std::string& dir : gone) {
    if (auto done = invalidate_dir_children(ll, org, repo, root, dir, true); !done) return done;
  }
  for (const Hint& hint : hints) {
    if (auto done = invalidate_dir_children(ll, org, repo, root, hint.path, hint.recursive);
        !done) {
      return done;
    }
  }
  return {};
}

// Removes the local entries at the hinted paths: the other writer's change replaces them. A
// local copy of an ignored file is this machine's own, and stays.
void drop_replaced_local_entries(inode::TulvLL& ll, const std::string& org, const std::string& repo,
                                 std::span<const Hint> hints) {
  for (const Hint& hint : hints) {
    auto [dir_part, name] = split_last(hint.path);
    storage::EphemeralNodePtr dir = ll.ephemeral().lookup_path(org, repo, dir_part);
    if (!dir) continue;
    auto child = dir->lookup_child(name);
    if (!child) continue;
    if (ll.data()->is_ignored(org, repo, hint.path, child->kind == InodeKind::Directory)) continue;
    dir->remove_child(name);
  }
}

}  // namespace

std::expected<void, FsError> apply_realtime_invalidation(
    inode::TulvLL& ll, const std::string& org, const std::string& repo,
    const InvalidationHints& hints, std::optional<data::NumberedRoot> root_tree) {
  auto changed = changed_paths(hints);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (!root_tree) {
    auto resolved = ll.data()->resolve_numbered_root(org, repo);
    if (!resolved) return std::unexpected(FsError(std::move(resolved.error())));
    root_tree = *resolved;
  }
  auto roots = ll.repo_root_inodes(org, repo);
  if (!roots) return std::unexpected(std::move(roots.error()));
  renew_changed_times(ll, org, repo, *changed);
  // The tree the view showed before: a local directory left empty where it or the new tree
  // holds one follows the service's from now on (inode/local_dirs.h).
  const std::optional<inode::NumberedTree> before = tree_shown_before(ll, *roots);

  TULV_INFO(inode::kLlTarget, "selectively resetting repo state after realtime update",
            {"org", org}, {"repo", repo},
            {"repo_root_count", static_cast<std::uint64_t>(roots->size())},
            {"path_count", static_cast<std::uint64_t>(hints.paths().size())},
            {"parent_path_count", static_cast<std::uint64_t>(changed->parents.size())});
  if (roots->empty()) {
    // Directories may still be loaded below the evicted root, under its number.
    if (auto known = ll.repo_root_number(org, repo)) roots->push_back(*known);
  }

  // The repository already names the new commit, so a lookup meanwhile must find what it lists:
  // the loaded directories are re-pointed at its trees before the local directories that follow
  // the service's are pruned (else such a directory is in neither for a moment), and those are
  // pruned before the loaded entries go, so that no lookup meanwhile loads one again from the
  // store.
  const inode::WallTime now = ll.wall_now();
  std::vector<std::string> gone;
  for (Ino root : *roots) {
    if (auto repointed =
            repoint_root_and_parents(ll, org, repo, root, *root_tree, changed->parents, now, gone);
        !repointed) {
      return repointed;
    }
  }
  inode::prune_followed_local_dirs(ll, org, repo, changed->paths, before,
                                   {root_tree->tree.oid(), root_tree->seq});
  for (Ino root : *roots) {
    if (auto evicted = evict_changed(ll, org, repo, root, gone, changed->hints); !evicted) {
      return evicted;
    }
  }
  if (roots->empty()) {
    ll.data()->clear_ignore_tracker(org, repo);
    return {};
  }

  drop_replaced_local_entries(ll, org, repo, changed->hints);
  if (const auto& invalidator = ll.invalidator()) {
    for (Ino root : *roots) invalidator->invalidate_inode(root);
  }
  ll.data()->clear_ignore_tracker(org, repo);
  return {};
}

}  // namespace tulv::sync
