// After a change reached the service: the directory inodes from a changed directory up to its
// repository root take their tree ids from the snapshot's new root tree, so that later lookups
// list what the service now holds.

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "data/tree_paths.h"
#include "inode/ll_log.h"
#include "inode/local_dirs.h"
#include "inode/tulv_ll.h"

namespace tulv::inode {

namespace {

// Directories on the path loaded anew while the ids were applied are looked for this many times.
constexpr int kLateChainPasses = 4;

// The tree a directory's record lists; none for one that lists no tree of the service.
std::optional<client::Oid> listed_tree(InodeTable& table, Ino ino) {
  return table.itable()
      .with(ino,
            [](const InodeRecord& r) -> std::optional<client::Oid> {
              const VcsEntry* vcs = r.backing.vcs_entry();
              if (vcs == nullptr || !vcs->tree()) return std::nullopt;
              return vcs->tree()->oid;
            })
      .value_or(std::nullopt);
}

// How many of the directories on `path` (repository-relative, not empty) the tree `root` holds
// before the first it lacks; none when it holds them all or cannot be listed.
std::optional<std::size_t> held_before_missing(data::TulvData& data, const RepoLocation& at,
                                               const client::Oid& root) {
  std::size_t held = 0;
  for (std::size_t start = 0; start < at.path.size(); ++held) {
    const std::size_t cut = std::min(at.path.find('/', start), at.path.size());
    auto tree = data::dir_tree_at_path(data, at.org, at.repo, root, at.path.substr(0, cut));
    if (!tree) return std::nullopt;
    if (!tree->has_value()) return held;
    start = cut + 1;
  }
  return std::nullopt;
}

}  // namespace

// The steps of `apply_path_tree_oids`: the chain from `dir` up to the repository root (the loaded
// one on the path when a reset took it away; empty when none is loaded); the new listings on it
// cached from the operation's edits; the ids the written root gives each directory on it (those it
// lacks kept local); and those ids applied.
struct TulvLL::PathChain {
  struct ChainLink {
    Ino ino = 0;
    std::string name;
  };
  struct ChainTrees {
    std::vector<std::pair<Ino, client::Oid>> trees;  // root first
    std::vector<Ino> local_dirs;
    std::optional<std::string> kept_path;
    std::size_t kept_from = 0;  // the directories on `kept_path` the service still holds
  };

  TulvLL& ll;

  std::expected<void, FsError> apply_path_tree_oids(const RepoLocation& at, Ino dir,
                                                    const client::TreeId& new_root,
                                                    bool preserve_missing_dirs, std::uint64_t seq,
                                                    std::span<const data::TreeEdit> edits);
  // The loaded directories on the path of `at`, from the deepest up to the repository root;
  // empty when the repository root is not loaded.
  std::vector<ChainLink> loaded_chain(const RepoLocation& at) const;
  std::expected<std::vector<ChainLink>, FsError> written_chain(const RepoLocation& at,
                                                               Ino dir) const;
  void derive_chain_listings(std::span<const ChainLink> chain, Ino dir,
                             const client::TreeId& new_root, std::span<const data::TreeEdit> edits);
  std::expected<ChainTrees, FsError> chain_trees(const RepoLocation& at,
                                                 std::span<const ChainLink> chain,
                                                 const client::TreeId& new_root,
                                                 bool preserve_missing_dirs) const;
  void apply_chain_trees(const RepoLocation& at, ChainTrees& found, std::uint64_t seq);
  // Makes what the service lacks of `found.kept_path` local directories, stamped with `seq`.
  void keep_local_dirs(const RepoLocation& at, const ChainTrees& found, std::uint64_t seq);
};

std::vector<TulvLL::PathChain::ChainLink> TulvLL::PathChain::loaded_chain(
    const RepoLocation& at) const {
  std::vector<ChainLink> chain;
  for (const auto& [ino, name] : ll.table_->known_chain(at.org, at.repo, at.path)) {
    chain.push_back(ChainLink{ino, std::string(name)});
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
  auto applied = PathChain{*this}.apply_path_tree_oids(at, dir, *written_root,
                                                       preserve_missing_dirs, seq, edits);
  // The operation took effect: whatever the ids could not follow, the next call's repair
  // brings the view to the service's tree.
  if (!applied) owe_view_repair(org, repo, false);
  return applied;
}

std::expected<void, FsError> TulvLL::PathChain::apply_path_tree_oids(
    const RepoLocation& at, Ino dir, const client::TreeId& new_root, bool preserve_missing_dirs,
    std::uint64_t seq, std::span<const data::TreeEdit> edits) {
  // The tree `dir` listed before the operation, which its new listing is made from.
  const std::optional<client::Oid> old_tree =
      edits.empty() ? std::nullopt : listed_tree(*ll.table_, dir);
  auto span = enter_debug_span([&] {
    return log::Span::create(log::Level::Debug, "TulvLL::update_path_tree_oids", kLlTarget,
                             {{"parent_addr", dir},
                              {"new_root_tree_oid", new_root.to_hex()},
                              {"preserve_missing_dirs", preserve_missing_dirs},
                              {"org", at.org},
                              {"repo", at.repo}});
  });
  auto chain = written_chain(at, dir);
  if (!chain) return logged<void>(std::unexpected(std::move(chain.error())));
  ChainTrees found;
  if (!chain->empty()) {
    derive_chain_listings(*chain, dir, new_root, edits);
    auto trees = chain_trees(at, *chain, new_root, preserve_missing_dirs);
    if (!trees) return logged<void>(std::unexpected(std::move(trees.error())));
    found = std::move(*trees);
  }
  // A reset after the operation was sent leaves a loaded chain that may stop above `dir`: what
  // the written root lacks of the path stays here as local directories all the same.
  if (preserve_missing_dirs && !found.kept_path && !at.path.empty() &&
      (chain->empty() || chain->front().ino != dir)) {
    if (auto held = held_before_missing(*ll.data_, at, client::Oid(new_root.bytes()))) {
      found.kept_path = at.path;
      found.kept_from = *held;
    }
  }
  if (chain->empty()) {
    keep_local_dirs(at, found, seq);
    return {};
  }
  // Before any directory shows the new id, so that its first listing finds it cached.
  if (old_tree && found.local_dirs.empty() && found.trees.size() == chain->size() &&
      chain->front().ino == dir) {
    ll.data_->derive_tree_listing(*old_tree, found.trees.back().second, edits);
  }
  apply_chain_trees(at, found, seq);
  return {};
}

std::expected<std::vector<TulvLL::PathChain::ChainLink>, FsError> TulvLL::PathChain::written_chain(
    const RepoLocation& at, Ino dir) const {
  std::vector<ChainLink> chain;
  Ino walked = dir;
  for (std::uint32_t depth = 0;; ++depth) {
    if (depth >= kMaxParentWalkDepth) {
      return std::unexpected(FsError::internal("parent chain too deep"));
    }
    auto record = ll.table_->itable().with(
        walked, [](const InodeRecord& r) { return std::tuple(r.attr.parent, r.name, r.detached); });
    if (!record || std::get<2>(*record)) {
      // A reset of the repository took the chain away after the operation was sent: the
      // directories loaded on its path since (from a root that may predate the operation) take
      // the ids instead.
      return loaded_chain(at);
    }
    auto& [parent, name, detached] = *record;
    if (!parent) return std::unexpected(FsError::OutsideRepoInterior{walked});
    chain.push_back(ChainLink{walked, std::move(name)});
    if (ll.table_->orgs().is_org(*parent)) return chain;
    walked = *parent;
  }
}

void TulvLL::PathChain::derive_chain_listings(std::span<const ChainLink> chain, Ino dir,
                                              const client::TreeId& new_root,
                                              std::span<const data::TreeEdit> edits) {
  // When the operation's edits and the listings cached before it make the written root, the
  // new listings of the whole path are cached from them, and the walk in `chain_trees` lists
  // nothing.
  if (edits.empty() || chain.front().ino != dir) return;
  const std::optional<client::Oid> old_root = listed_tree(*ll.table_, chain.back().ino);
  if (!old_root) return;
  std::vector<std::string_view> dirs;
  dirs.reserve(chain.size() - 1);
  for (auto link = chain.rbegin() + 1; link != chain.rend(); ++link) dirs.push_back(link->name);
  std::vector<data::DerivedTree> derived;
  if (!ll.data_->derive_written_trees(*old_root, dirs, edits, client::Oid(new_root.bytes()),
                                      ll.prefetcher_ ? &derived : nullptr)) {
    return;
  }
  // The next lookups on the path meet these ids: walking them would only find our own content.
  if (ll.prefetcher_) ll.prefetcher_->take_derived(derived, edits);
}

std::expected<TulvLL::PathChain::ChainTrees, FsError> TulvLL::PathChain::chain_trees(
    const RepoLocation& at, std::span<const ChainLink> chain, const client::TreeId& new_root,
    bool preserve_missing_dirs) const {
  // Worked out with no lock held across the listings; `apply_chain_trees` applies them in one
  // step.
  ChainTrees out;
  client::Oid tree(new_root.bytes());
  out.trees.emplace_back(chain.back().ino, tree);
  std::string path;
  for (auto link = chain.rbegin() + 1; link != chain.rend(); ++link) {
    path = child_path(path, link->name);
    auto listing = ll.data_->list_tree_shared(at.org, at.repo, tree);
    if (!listing) return std::unexpected(FsError(std::move(listing.error())));
    const data::TreeListingEntry* found = (*listing)->find(link->name);
    if (found == nullptr) {
      if (!preserve_missing_dirs) {
        return std::unexpected(
            FsError::internal("update_path_oids: directory missing from just-written tree"));
      }
      // This directory and every one below it on the chain are gone from the service: they
      // stay as local directories, and their old trees must no longer be listed.
      for (auto gone = link; gone != chain.rend(); ++gone) {
        if (gone != link) path = child_path(path, gone->name);
        out.local_dirs.push_back(gone->ino);
      }
      out.kept_path = path;
      out.kept_from = out.trees.size() - 1;
      return out;
    }
    if (found->kind != data::TreeEntryKind::Tree) {
      return std::unexpected(
          FsError::internal("update_path_oids: expected directory entry, found file"));
    }
    tree = found->oid;
    out.trees.emplace_back(link->ino, tree);
  }
  return out;
}

void TulvLL::PathChain::apply_chain_trees(const RepoLocation& at, ChainTrees& found,
                                          std::uint64_t seq) {
  std::vector<std::pair<Ino, client::Oid>>& trees = found.trees;
  // The backings replaced are dropped after the locks are let go.
  std::vector<InodeBacking> replaced;
  // Directory by directory: a root applied late (its write finished after a newer one's) must
  // not replace the newer root's ids where the two chains meet, yet the directories only on its
  // own chain still need its ids, which the newer write left as they were.
  auto apply = [&](Ino ino, InodeBacking backing) {
    ll.table_->itable().update(ino, [&](InodeRecord& r) {
      if (seq != 0 && seq < r.tree_seq) return;
      if (seq != 0) r.tree_seq = seq;
      replaced.push_back(std::exchange(r.backing, std::move(backing)));
    });
  };
  {
    std::lock_guard lock(ll.tree_ids_mu_);
    for (const auto& [ino, oid] : trees) apply(ino, tree_backing(oid));
    for (Ino ino : found.local_dirs) apply(ino, InodeBacking{InodeBacking::Local{}});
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
    std::lock_guard lock(ll.tree_ids_mu_);
    for (std::size_t depth : late) {
      trees[depth].first = now[depth].ino;
      apply(trees[depth].first, tree_backing(trees[depth].second));
    }
  }
  keep_local_dirs(at, found, seq);
}

void TulvLL::PathChain::keep_local_dirs(const RepoLocation& at, const ChainTrees& found,
                                        std::uint64_t seq) {
  if (!found.kept_path) return;
  // The directory was emptied away at the service; it stays here as a local one.
  if (auto kept = ll.ephemeral_->ensure_parents(at.org, at.repo, *found.kept_path); !kept) {
    TULV_ERROR(kLlTarget, "failed to preserve pruned synthetic dir",
               {"e", log::debug(kept.error().debug_string())});
    return;
  }
  // Trees older than the one without it must not take it out again (inode/local_dirs.h).
  stamp_local_dirs(ll, at.org, at.repo, *found.kept_path, seq, found.kept_from);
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
    auto tree = data::dir_tree_at_path(*data_, org, repo, client::Oid(new_root.bytes()), at.path);
    if (!tree) return std::unexpected(FsError(std::move(tree.error())));
    if (!*tree) return std::nullopt;
    auto listing = data_->list_tree_shared(org, repo, **tree);
    if (!listing) return std::unexpected(FsError(std::move(listing.error())));
    const data::TreeListingEntry* entry = (*listing)->find(*entry_name);
    if (entry == nullptr) return std::nullopt;
    return entry->oid;
  }();
  if (!updated) owe_view_repair(org, repo, false);
  return logged(std::move(updated));
}

}  // namespace tulv::inode
