// The reset of a repository's local view when its current change's tree is replaced as a whole:
// the repository root is re-pointed at the new root tree and every inode loaded beneath it is
// evicted (or detached while referenced), so that the next lookup or listing rebuilds the tree.
//
// No lock covers a reset as a whole: each record is locked only while it is read or changed,
// and the write buffer, the path layer's hook and reference releases are reached with no table
// lock held. Two resets of one repository may overlap; evicting an element twice is harmless.

#include <algorithm>
#include <deque>
#include <unordered_map>

#include "inode/ll_log.h"
#include "inode/local_dirs.h"
#include "inode/tulv_ll.h"

namespace tulv::inode {

namespace {

// The repository-relative path of each descendant, worked out from the breadth-first order
// (every parent comes before its children; the roots are the empty path).
std::unordered_map<Ino, std::string> descendant_paths(std::span<const Ino> roots,
                                                      std::span<const StaleDescendant> stale) {
  std::unordered_map<Ino, std::string> paths;
  for (Ino root : roots) paths.emplace(root, std::string());
  for (const StaleDescendant& d : stale) {
    auto parent = paths.find(d.parent);
    if (parent == paths.end()) continue;
    paths.emplace(d.ino, child_path(parent->second, d.name));
  }
  return paths;
}

// Re-points the loaded repository roots at `tree`, the root tree numbered `seq`: the tree the
// view showed before, if a root showed one.
std::optional<NumberedTree> repoint_repo_roots(TulvLL& ll, std::span<const Ino> roots,
                                               const client::Oid& tree, std::uint64_t seq) {
  const WallTime now = ll.wall_now();
  std::optional<NumberedTree> before;
  for (Ino ino : roots) {
    std::optional<InodeBacking> replaced;
    std::uint64_t replaced_seq = 0;
    std::optional<InodeKind> kind_of_root;
    ll.table().itable().update(ino, [&](InodeRecord& r) {
      kind_of_root = r.attr.itype;
      // A write of ours that finished after this root was read has given the repository root a
      // newer id; the descendants below still go, and load again from that.
      if (seq != 0 && seq < r.tree_seq) return;
      replaced_seq = r.tree_seq;
      if (seq != 0) r.tree_seq = seq;
      InodeBacking taken_in = tree_backing(tree);
      if (r.backing != taken_in) r.attr.mtime = std::max(r.attr.mtime, now);
      replaced = std::exchange(r.backing, std::move(taken_in));
    });
    if (replaced && !before) {
      if (const VcsEntry* vcs = replaced->vcs_entry(); vcs != nullptr && vcs->tree()) {
        before = NumberedTree{vcs->tree()->oid, replaced_seq};
      }
    }
    // The old backing (and any node it shares) goes with no table lock held.
    replaced.reset();
    if (!kind_of_root) continue;
    if (*kind_of_root != InodeKind::Directory) {
      TULV_ERROR(kLlTarget, "repo root inode is not a directory — invariant violated",
                 {"addr", ino}, {"itype", static_cast<std::uint64_t>(*kind_of_root)});
    }
    TULV_DEBUG(kLlTarget, "updated repo root backing OID", {"root_addr", ino});
  }
  return before;
}

// The paths of the new files among `stale` whose placeholders go with their unflushed content,
// warning of each dirty write-buffer entry that goes unsent.
std::vector<std::string> placeholders_going(TulvLL& ll, const std::string& org,
                                            const std::string& repo, std::span<const Ino> roots,
                                            std::span<const StaleDescendant> stale) {
  std::vector<std::string> placeholders;
  const auto paths = descendant_paths(roots, stale);
  for (const StaleDescendant& d : stale) {
    if (auto state = ll.file_wal()->entry_state(d.ino); state && state->dirty) {
      auto path = paths.find(d.ino);
      TULV_WARN(kLlTarget, "dropping unflushed content after the change was updated elsewhere",
                {"org", org}, {"repo", repo}, {"addr", d.ino},
                {"path", path == paths.end() ? std::string() : path->second});
    }
    const bool placeholder =
        ll.table()
            .itable()
            .with(d.ino,
                  [](const InodeRecord& r) {
                    return r.backing.is_local() && r.attr.itype == InodeKind::File;
                  })
            .value_or(false);
    if (auto path = paths.find(d.ino); placeholder && path != paths.end()) {
      placeholders.push_back(path->second);
    }
  }
  return placeholders;
}

}  // namespace

std::expected<void, FsError> TulvLL::reset_repo_state(const std::string& org,
                                                      const std::string& repo, ResetKind kind) {
  auto span = log::Span::create(log::Level::Info, "TulvLL::reset_repo_state", kLlTarget,
                                {{"org", org}, {"repo", repo}});
  auto entered = span.enter();
  auto root = data_->resolve_numbered_root(org, repo);
  if (!root) return std::unexpected(FsError(std::move(root.error())));
  return reset_repo_state_to_tree(org, repo, root->tree, kind, root->seq);
}

std::expected<void, FsError> TulvLL::reset_repo_state_to_tree(const std::string& org,
                                                              const std::string& repo,
                                                              const client::TreeId& root,
                                                              ResetKind kind, std::uint64_t seq) {
  auto roots = repo_root_inodes(org, repo);
  if (!roots) return std::unexpected(std::move(roots.error()));
  renew_repo_timestamp(org, repo);
  TULV_INFO(kLlTarget, "resetting repo state after switch", {"org", org}, {"repo", repo},
            {"repo_root_count", roots->size()});
  if (roots->empty()) {
    TULV_DEBUG(kLlTarget, "reset_repo_state: no repo root inodes to update (all evicted)",
               {"org", org}, {"repo", repo});
  }

  const client::Oid root_tree = root.oid();
  const std::optional<NumberedTree> before = repoint_repo_roots(*this, *roots, root_tree, seq);

  // Directories can stay loaded below a repository root whose record was evicted (a pinned one
  // keeps its number, and the root finds it again when it loads): they are stale all the same.
  std::vector<Ino> walk_from = *roots;
  if (auto known = repo_root_number(org, repo);
      known && std::ranges::find(walk_from, *known) == walk_from.end()) {
    walk_from.push_back(*known);
  }
  std::vector<StaleDescendant> stale = collect_stale_descendants(walk_from);
  TULV_INFO(kLlTarget, "evicting stale descendant inodes", {"org", org}, {"repo", repo},
            {"descendant_count", stale.size()});

  // Another writer's work replaces the tree of the change we keep writing to: what only this
  // machine holds for it (ignored files, directories made here) stays, except the placeholders
  // of new files whose unflushed content goes with their write-buffer entries.
  std::vector<std::string> placeholders;
  if (kind == ResetKind::SameChange) {
    // Before the loaded entries go, so that no lookup meanwhile loads one again from the store.
    prune_all_followed_local_dirs(*this, org, repo, before, {root_tree, seq});
    placeholders = placeholders_going(*this, org, repo, walk_from, stale);
  }

  evict_stale_descendants(stale);
  if (const auto& hook = runtime_.invalidator) {
    for (Ino ino : *roots) hook->invalidate_inode(ino);
  }
  TULV_DEBUG(kLlTarget, "invalidated FUSE kernel cache entries",
             {"invalidated_count", roots->size() + stale.size()});
  data_->clear_ignore_tracker(org, repo);

  if (kind == ResetKind::Switch) {
    ephemeral_->remove_repo_root(org, repo);
  } else {
    for (const std::string& path : placeholders) {
      const auto [dir, name] = split_child_path(path);
      if (auto parent = ephemeral_->lookup_path(org, repo, dir)) parent->remove_child(name);
    }
  }
  return {};
}

std::expected<InodeRef, FsError> TulvLL::org_inode_by_name(std::string_view org) {
  auto ino = table_->orgs().ino_of(org);
  if (!ino) return std::unexpected(FsError(data::DataError::org_not_found(std::string(org))));
  return InodeRef(shared_from_this(), *ino);
}

std::optional<Ino> TulvLL::repo_root_number(std::string_view org, std::string_view repo) const {
  auto org_ino = table_->orgs().ino_of(org);
  if (!org_ino) return std::nullopt;
  return table_->known_child(*org_ino, repo);
}

std::expected<std::vector<Ino>, FsError> TulvLL::repo_root_inodes(std::string_view org,
                                                                  std::string_view repo) {
  Ino org_ino = 0;
  {
    // Only the number is used further; releasing an organisation directory never evicts it.
    auto org_ref = org_inode_by_name(org);
    if (!org_ref) return std::unexpected(std::move(org_ref.error()));
    org_ino = org_ref->ino();
  }
  std::vector<Ino> roots;
  for (Ino ino : table_->itable().keys()) {
    const bool is_root =
        table_->itable()
            .with(ino,
                  [&](const InodeRecord& r) { return r.attr.parent == org_ino && r.name == repo; })
            .value_or(false);
    if (is_root) roots.push_back(ino);
  }
  return roots;
}

std::vector<StaleDescendant> TulvLL::collect_stale_descendants(std::span<const Ino> roots) const {
  std::unordered_map<Ino, std::vector<StaleDescendant>> children;
  for (Ino ino : table_->itable().keys()) {
    auto child = table_->itable().with(ino, [&](const InodeRecord& r) {
      return r.attr.parent ? std::optional(StaleDescendant{r.name, ino, *r.attr.parent})
                           : std::nullopt;
    });
    if (child && *child) children[(*child)->parent].push_back(std::move(**child));
  }
  // Names whose records were evicted keep their numbers, and directories loaded below them are
  // found again through those numbers: the walk passes through them too.
  for (const ChildKey& key : table_->children().keys()) {
    auto ino = table_->children().get(key);
    if (!ino || table_->itable().contains(*ino)) continue;
    children[key.parent].push_back(StaleDescendant{key.name, *ino, key.parent});
  }

  std::vector<StaleDescendant> out;
  std::deque<Ino> queue(roots.begin(), roots.end());
  while (!queue.empty()) {
    const Ino next = queue.front();
    queue.pop_front();
    // Taken out, so that no parent is expanded twice.
    auto node = children.extract(next);
    if (node.empty()) continue;
    for (StaleDescendant& d : node.mapped()) {
      queue.push_back(d.ino);
      out.push_back(std::move(d));
    }
  }
  return out;
}

void TulvLL::evict_stale_descendants(std::span<const StaleDescendant> stale) {
  for (const StaleDescendant& d : stale) {
    // The next lookup of the name allocates a fresh number.
    table_->remove_child(d.parent, d.name);
    // Unflushed content goes unsent, and the write buffer marks the record when none of it
    // reached the service (an upload under way may yet carry it); the pin it releases may
    // evict the record itself.
    if (storage::WriteWal* wal = file_wal()) wal->remove_entry(d.ino);
    if (auto removed = table_->remove_or_detach(d.ino)) {
      removed.reset();
      drop_evicted(d.ino, false);
    }
  }
  if (const auto& hook = runtime_.invalidator) {
    for (const StaleDescendant& d : stale) {
      hook->invalidate_entry(d.parent, d.name);
      hook->invalidate_inode(d.ino);
    }
  }
}

}  // namespace tulv::inode
