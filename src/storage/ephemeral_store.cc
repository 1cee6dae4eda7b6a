/*
 * Maps each org and repo pair to the root of its own tree and resolves slash-separated paths from
 * there. The blocking path calls start at repo_root, which makes a missing root, and then follow
 * owned references with no store lock held. The `try_` calls take shared locks without waiting and
 * create nothing; for paths, tried_walk gathers its locks in a TriedWalk so that bare node
 * pointers stay valid while the caller works out its answer.
 */
#include "storage/ephemeral_store.h"

#include <unistd.h>

#include <mutex>
#include <vector>

#include "util/log.h"

namespace tulv::storage {
namespace {

constexpr std::string_view kLlTarget = "tulvfs_core::tulv_ll";

// Components of a path split at "/", empty ones skipped.
std::vector<std::string_view> components(std::string_view path) {
  // The views point into `path` and are valid only as long as its text. For "/a//b/" the pieces
  // before the slashes at 0 and 3 and after the last one are empty, which leaves "a" and "b". An
  // empty path gives no components, so walks stay at the root.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

}  // namespace

std::expected<std::unique_ptr<EphemeralStore>, EphemeralHeapError> EphemeralStore::open(
    const std::filesystem::path& heap_dir, std::uint64_t chunk_size,
    const HeapDirFallback& fallback) {
  auto heap = EphemeralHeap::open(heap_dir, chunk_size, fallback);
  if (!heap) return std::unexpected(EphemeralHeapError(heap.error()));
  return std::make_unique<EphemeralStore>(std::move(*heap));
}

EphemeralStore::~EphemeralStore() {
  // rmdir removes only empty directories, so the heap has to go first. For the same reason a
  // directory nested in another must be registered before the outer one.
  heap_.reset();
  for (const auto& dir : own_dirs_) ::rmdir(dir.c_str());
}

EphemeralNodePtr EphemeralStore::repo_root(std::string_view org, std::string_view repo) {
  std::pair<std::string, std::string> key{std::string(org), std::string(repo)};
  {
    std::shared_lock lock(mu_);
    if (auto it = roots_.find(key); it != roots_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  // Another thread may have made the root between the two locks, so the key is tried again. The
  // null placeholder is filled before the exclusive lock ends, so readers do not meet it.
  auto [it, inserted] = roots_.try_emplace(std::move(key), nullptr);
  if (inserted) it->second = EphemeralNode::new_dir(kDirMode);
  return it->second;
}

EphemeralNodePtr EphemeralStore::lookup_path(std::string_view org, std::string_view repo,
                                             std::string_view path) {
  // Even a lookup creates the root if the repository had none.
  EphemeralNodePtr node = repo_root(org, repo);
  for (std::string_view name : components(path)) {
    auto child = node->lookup_child(name);
    if (!child) return nullptr;
    node = std::move(child->node);
  }
  return node;
}

std::optional<bool> EphemeralStore::try_repo_holds_entries(std::string_view org,
                                                           std::string_view repo) const {
  std::shared_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  auto it = roots_.find(std::pair<std::string, std::string>(org, repo));
  if (it == roots_.end()) return false;
  // Only tried, so holding the store lock meanwhile cannot wait on the node's.
  return it->second->try_has_children();
}

EphemeralStore::TriedWalk EphemeralStore::tried_walk(std::string_view org, std::string_view repo,
                                                     std::string_view path) const {
  TriedWalk walk;
  walk.store = std::shared_lock(mu_, std::try_to_lock);
  if (!walk.store.owns_lock()) {
    walk.busy = true;
    return walk;
  }
  auto it = roots_.find(std::pair<std::string, std::string>(org, repo));
  if (it == roots_.end()) return walk;
  const EphemeralNode* node = it->second.get();
  for (std::string_view name : components(path)) {
    walk.held.push_back(node->try_shared_lock());
    if (!walk.held.back().owns_lock()) {
      walk.busy = true;
      return walk;
    }
    // The parent's lock is enough to keep the child: for "a/b" the walk ends with the root and "a"
    // locked and "b" found but not locked, which is left to hold_node. A file on the way gives
    // null, as a missing name does.
    node = node->child_under(walk.held.back(), name);
    if (node == nullptr) return walk;
  }
  walk.node = node;
  return walk;
}

bool EphemeralStore::TriedWalk::hold_node() {
  held.push_back(node->try_shared_lock());
  return held.back().owns_lock();
}

EphemeralStore::Presence EphemeralStore::try_presence(std::string_view org, std::string_view repo,
                                                      std::string_view path) const {
  TriedWalk walk = tried_walk(org, repo, path);
  // A busy walk also leaves `node` null, so this test has to come before the one for absence.
  if (walk.busy) return Presence::Busy;
  if (walk.node == nullptr) return Presence::Absent;
  if (walk.node->kind() != InodeKind::Directory) return Presence::Holds;
  if (!walk.hold_node()) return Presence::Busy;
  return walk.node->has_children_under(walk.held.back()) ? Presence::Holds : Presence::Empty;
}

std::optional<std::vector<std::string>> EphemeralStore::try_child_names(std::string_view org,
                                                                        std::string_view repo,
                                                                        std::string_view path,
                                                                        std::size_t max) const {
  TriedWalk walk = tried_walk(org, repo, path);
  if (walk.busy) return std::nullopt;
  if (walk.node == nullptr) return std::vector<std::string>{};
  // child_names_under gives an empty list for a file, just as for an empty directory, so other
  // kinds are turned away here.
  if (walk.node->kind() != InodeKind::Directory) return std::nullopt;
  if (!walk.hold_node()) return std::nullopt;
  return walk.node->child_names_under(walk.held.back(), max);
}

void EphemeralStore::remove_repo_root(std::string_view org, std::string_view repo) {
  // Declared before the lock so that it is destroyed after it: dropping the last reference may
  // free a whole tree.
  EphemeralNodePtr removed;
  std::unique_lock lock(mu_);
  auto it = roots_.find(std::pair<std::string, std::string>(org, repo));
  if (it == roots_.end()) return;
  removed = std::move(it->second);
  roots_.erase(it);
  lock.unlock();
}

std::expected<EphemeralNodePtr, EphemeralHeapError> EphemeralStore::ensure_parents(
    std::string_view org, std::string_view repo, std::string_view path) {
  EphemeralNodePtr node = repo_root(org, repo);
  for (std::string_view name : components(path)) {
    // A file is returned like any child, so the error comes one step later: for "f/x" with a file
    // "f", the call for "f" succeeds and the next one, for "x", fails with WrongNodeKind.
    auto child = node->child_or_insert_dir(name, kDirMode);
    if (!child) {
      TULV_ERROR(kLlTarget, "failed to add ephemeral parent dir",
                 {"e", log::debug(child.error().debug_string())});
      return std::unexpected(child.error());
    }
    node = std::move(*child);
  }
  return node;
}

}  // namespace tulv::storage
