// After a change reached the service: the directory inodes from a changed directory up to its
// repository root take their tree ids from the snapshot's new root tree, so that later lookups
// list what the service now holds.

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "inode/ll_log.h"
#include "inode/tulv_ll.h"

namespace tulv::inode {

namespace {

// Directories on the path loaded anew while the ids were applied are looked for this many times.
constexpr int kLateChainPasses = 4;

}  // namespace

std::vector<TulvLL::ChainLink> TulvLL::loaded_chain(const RepoLocation& at) const {
  std::vector<ChainLink> chain;
  auto org = table_->orgs().ino_of(at.org);
  if (!org) return chain;
  // By number, not by record: directories stay loaded below a repository root (or any directory)
  // whose own record was evicted, and are found again by these numbers when it loads again.
  auto root = table_->known_child(*org, at.repo);
  if (!root) return chain;
  chain.push_back(ChainLink{*root, at.repo});
  std::string_view rest = at.path;
  while (!rest.empty()) {
    const std::size_t cut = rest.find('/');
    const std::string_view name = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    auto child = table_->known_child(chain.back().ino, name);
    if (!child) break;
    chain.push_back(ChainLink{*child, std::string(name)});
  }
  std::ranges::reverse(chain);
  return chain;
}

std::expected<void, FsError> TulvLL::update_path_tree_oids(
    const RepoLocation& at, Ino dir, const std::optional<client::TreeId>& written_root,
    bool preserve_missing_dirs, std::uint64_t seq, std::span<const data::TreeEdit> edits) {
  const std::string& org = at.org;
  const std::string& repo = at.repo;
  if (!written_root) {
    return std::unexpected(FsError::internal("the operation's snapshot is owed to a later one"));
  }
  auto applied = apply_path_tree_oids(at, dir, *written_root, preserve_missing_dirs, seq, edits);
  // The operation took effect: whatever the ids could not follow, the next call's repair
  // brings the view to the service's tree.
  if (!applied) owe_view_repair(org, repo, false);
  return applied;
}

std::expected<void, FsError> TulvLL::apply_path_tree_oids(const RepoLocation& at, Ino dir,
                                                          const client::TreeId& new_root,
                                                          bool preserve_missing_dirs,
                                                          std::uint64_t seq,
                                                          std::span<const data::TreeEdit> edits) {
  const std::string& org = at.org;
  const std::string& repo = at.repo;
  // The tree `dir` listed before the operation, which its new listing is made from.
  std::optional<client::Oid> old_tree;
  if (!edits.empty()) {
    old_tree = table_->itable()
                   .with(dir,
                         [](const InodeRecord& r) -> std::optional<client::Oid> {
                           const VcsEntry* vcs = r.backing.vcs_entry();
                           if (vcs == nullptr || !vcs->tree()) return std::nullopt;
                           return vcs->tree()->oid;
                         })
                   .value_or(std::nullopt);
  }
  auto span = enter_debug_span([&] {
    return log::Span::create(log::Level::Debug, "TulvLL::update_path_tree_oids", kLlTarget,
                             {{"parent_addr", dir},
                              {"new_root_tree_oid", new_root.to_hex()},
                              {"preserve_missing_dirs", preserve_missing_dirs},
                              {"org", org},
                              {"repo", repo}});
  });
  // The chain from the directory up to the repository root, root last.
  std::vector<ChainLink> chain;
  Ino walked = dir;
  for (std::uint32_t depth = 0;; ++depth) {
    if (depth >= kMaxParentWalkDepth) {
      return logged<void>(std::unexpected(FsError::internal("parent chain too deep")));
    }
    auto record = table_->itable().with(
        walked, [](const InodeRecord& r) { return std::tuple(r.attr.parent, r.name, r.detached); });
    if (!record || std::get<2>(*record)) {
      // A reset of the repository took the chain away after the operation was sent: the
      // directories loaded on its path since (from a root that may predate the operation) take
      // the ids instead.
      chain = loaded_chain(at);
      if (chain.empty()) return {};
      break;
    }
    auto& [parent, name, detached] = *record;
    if (!parent) {
      return logged<void>(std::unexpected(FsError::OutsideRepoInterior{walked}));
    }
    chain.push_back(ChainLink{walked, std::move(name)});
    if (table_->orgs().is_org(*parent)) break;
    walked = *parent;
  }

  // When the operation's edits and the listings cached before it make the written root, the
  // new listings of the whole path are cached from them, and the walk below lists nothing.
  if (!edits.empty() && chain.front().ino == dir) {
    const auto old_root = table_->itable()
                              .with(chain.back().ino,
                                    [](const InodeRecord& r) -> std::optional<client::Oid> {
                                      const VcsEntry* vcs = r.backing.vcs_entry();
                                      if (vcs == nullptr || !vcs->tree()) return std::nullopt;
                                      return vcs->tree()->oid;
                                    })
                              .value_or(std::nullopt);
    if (old_root) {
      std::vector<std::string_view> dirs;
      dirs.reserve(chain.size() - 1);
      for (auto link = chain.rbegin() + 1; link != chain.rend(); ++link) dirs.push_back(link->name);
      data_->derive_written_trees(*old_root, dirs, edits, client::Oid(new_root.bytes()));
    }
  }

  // The ids are worked out first, with no lock held across the listings; then they are applied
  // in one step, unless a newer root of the repository was applied meanwhile.
  std::vector<std::pair<Ino, client::Oid>> trees;
  std::optional<std::string> kept_path;
  std::vector<Ino> local_dirs;
  client::Oid tree(new_root.bytes());
  trees.emplace_back(chain.back().ino, tree);
  std::string path;
  for (auto link = chain.rbegin() + 1; link != chain.rend(); ++link) {
    path = child_path(path, link->name);
    auto listing = data_->list_tree_shared(org, repo, tree);
    if (!listing) return logged<void>(std::unexpected(FsError(std::move(listing.error()))));
    const data::TreeListingEntry* found = nullptr;
    for (const data::TreeListingEntry& entry : **listing) {
      if (entry.name == link->name) {
        found = &entry;
        break;
      }
    }
    if (found == nullptr) {
      if (!preserve_missing_dirs) {
        return logged<void>(std::unexpected(
            FsError::internal("update_path_oids: directory missing from just-written tree")));
      }
      // This directory and every one below it on the chain are gone from the service: they
      // stay as local directories, and their old trees must no longer be listed.
      for (auto gone = link; gone != chain.rend(); ++gone) {
        if (gone != link) path = child_path(path, gone->name);
        local_dirs.push_back(gone->ino);
      }
      kept_path = path;
      break;
    }
    if (found->kind != data::TreeEntryKind::Tree) {
      return logged<void>(std::unexpected(
          FsError::internal("update_path_oids: expected directory entry, found file")));
    }
    tree = found->oid;
    trees.emplace_back(link->ino, tree);
  }

  // Before any directory shows the new id, so that its first listing finds it cached.
  if (old_tree && local_dirs.empty() && trees.size() == chain.size() && chain.front().ino == dir) {
    data_->derive_tree_listing(*old_tree, trees.back().second, edits);
  }

  // The backings replaced are dropped after the locks are let go.
  std::vector<InodeBacking> replaced;
  // Directory by directory: a root applied late (its write finished after a newer one's) must
  // not replace the newer root's ids where the two chains meet, yet the directories only on its
  // own chain still need its ids, which the newer write left as they were.
  auto apply = [&](Ino ino, InodeBacking backing) {
    table_->itable().update(ino, [&](InodeRecord& r) {
      if (seq != 0 && seq < r.tree_seq) return;
      if (seq != 0) r.tree_seq = seq;
      replaced.push_back(std::exchange(r.backing, std::move(backing)));
    });
  };
  auto tree_backing = [](const client::Oid& oid) {
    return InodeBacking{InodeBacking::Vcs{VcsEntry{VcsEntry::Tree{oid}}}};
  };
  {
    std::lock_guard lock(tree_ids_mu_);
    for (const auto& [ino, oid] : trees) apply(ino, tree_backing(oid));
    for (Ino ino : local_dirs) apply(ino, InodeBacking{InodeBacking::Local{}});
  }
  // The chain was read before the root took its new id. A directory on the path that a reset
  // dropped meanwhile may have been loaded again from the root's old tree under a new number,
  // and its lookup found the root unchanged: it would list the old tree for as long as it stays
  // pinned. Found by number now that the root has its new id, it takes its own too.
  for (int pass = 0; pass < kLateChainPasses; ++pass) {
    std::vector<ChainLink> now = loaded_chain(at);
    std::ranges::reverse(now);
    std::vector<std::size_t> late;
    for (std::size_t depth = 0; depth < now.size() && depth < trees.size(); ++depth) {
      if (now[depth].ino != trees[depth].first) late.push_back(depth);
    }
    if (late.empty()) break;
    std::lock_guard lock(tree_ids_mu_);
    for (std::size_t depth : late) {
      trees[depth].first = now[depth].ino;
      apply(trees[depth].first, tree_backing(trees[depth].second));
    }
  }
  if (kept_path) {
    // The directory was emptied away at the service; it stays here as a local one.
    if (auto kept = ephemeral_->ensure_parents(org, repo, *kept_path); !kept) {
      TULV_ERROR(kLlTarget, "failed to preserve pruned synthetic dir",
                 {"e", log::debug(kept.error().debug_string())});
    }
  }
  return {};
}

std::expected<std::optional<client::Oid>, FsError> TulvLL::update_path_oids(
    const RepoLocation& at, Ino dir, const std::optional<client::TreeId>& written_root,
    std::optional<std::string_view> entry_name, std::uint64_t seq,
    std::span<const data::TreeEdit> edits) {
  const std::string& org = at.org;
  const std::string& repo = at.repo;
  if (auto trees = update_path_tree_oids(at, dir, written_root, !entry_name, seq, edits); !trees) {
    return std::unexpected(std::move(trees.error()));
  }
  const client::TreeId& new_root = *written_root;
  auto span = enter_debug_span([&] {
    return log::Span::create(
        log::Level::Debug, "TulvLL::update_path_oids", kLlTarget,
        {{"parent_addr", dir},
         {"new_root_tree_oid", new_root.to_hex()},
         {"entry_name",
          log::debug(entry_name ? fmt::format("Some({:?})", *entry_name) : std::string("None"))},
         {"org", org},
         {"repo", repo}});
  });
  auto updated = [&]() -> std::expected<std::optional<client::Oid>, FsError> {
    if (!entry_name) return std::nullopt;
    // The entry's id comes from the tree just written, whatever the directory's record holds
    // now: a newer root may have replaced its id, or a reset taken it away.
    std::optional<client::Oid> tree(std::in_place, new_root.bytes());
    std::string_view rest = at.path;
    while (tree && !rest.empty()) {
      const std::size_t cut = rest.find('/');
      const std::string_view name = rest.substr(0, cut);
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
      auto listing = data_->list_tree_shared(org, repo, *tree);
      if (!listing) return std::unexpected(FsError(std::move(listing.error())));
      tree.reset();
      for (const data::TreeListingEntry& entry : **listing) {
        if (entry.name == name && entry.kind == data::TreeEntryKind::Tree) tree = entry.oid;
      }
    }
    if (!tree) return std::nullopt;
    auto listing = data_->list_tree_shared(org, repo, *tree);
    if (!listing) return std::unexpected(FsError(std::move(listing.error())));
    for (const data::TreeListingEntry& entry : **listing) {
      if (entry.name == *entry_name) return entry.oid;
    }
    return std::nullopt;
  }();
  if (!updated) owe_view_repair(org, repo, false);
  return logged(std::move(updated));
}

}  // namespace tulv::inode
