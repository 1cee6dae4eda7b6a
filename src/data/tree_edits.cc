// Listings after this instance's own write, made from the listings before it: the written
// directory's, and those of the directories above it up to the repository root, whose entries
// change only in the id of the one subdirectory on the path. A write then lists nothing from the
// service, however deep, and a large directory costs no pages of calls after every write into it.

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/tulv_data.h"

namespace tulv::data {

namespace {

// The git mode of a directory entry, as listings carry it.
constexpr std::uint32_t kTreeMode = 40000;

// git's order of tree entries: a tree sorts as its name followed by "/".
bool git_tree_less(const TreeListingEntry& a, const TreeListingEntry& b) {
  const std::size_t common = std::min(a.name.size(), b.name.size());
  if (const int c = std::memcmp(a.name.data(), b.name.data(), common); c != 0) return c < 0;
  auto next = [&](const TreeListingEntry& e) -> int {
    if (common < e.name.size()) return static_cast<unsigned char>(e.name[common]);
    return e.kind == TreeEntryKind::Tree ? '/' : 0;
  };
  return next(a) < next(b);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// git's id of the tree that holds `entries` (in git's order). The low-level digest, as for blob
// ids: no library state a body exiting late could touch.
client::Oid git_tree_oid(const TreeListing& entries) {
  std::string body;
  for (const TreeListingEntry& e : entries) {
    body.append(std::to_string(e.mode)).push_back(' ');
    body.append(e.name).push_back('\0');
    const auto id = e.oid.span();
    body.append(reinterpret_cast<const char*>(id.data()), id.size());
  }
  std::string header = "tree " + std::to_string(body.size());
  SHA_CTX ctx;
  SHA1_Init(&ctx);
  SHA1_Update(&ctx, header.data(), header.size() + 1);  // with the terminating zero byte
  SHA1_Update(&ctx, body.data(), body.size());
  client::Oid::Bytes digest{};
  SHA1_Final(digest.data(), &ctx);
  return client::Oid(digest);
}

#pragma GCC diagnostic pop

// Only a listing in git's order is known to be the service's order for a tree made from it too.
bool in_git_order(const TreeListing& listing) {
  return std::adjacent_find(listing.begin(), listing.end(),
                            [](const TreeListingEntry& a, const TreeListingEntry& b) {
                              return !git_tree_less(a, b);
                            }) == listing.end();
}

const TreeListingEntry* find_entry(const TreeListing& listing, std::string_view name) {
  auto it =
      std::ranges::find_if(listing, [&](const TreeListingEntry& e) { return e.name == name; });
  return it == listing.end() ? nullptr : &*it;
}

// Applies `edits` in git's order; false for an edit no listing from the service could hold.
bool apply_edits(TreeListing& listing, std::span<const TreeEdit> edits) {
  for (const TreeEdit& edit : edits) {
    std::erase_if(listing, [&](const TreeListingEntry& e) { return e.name == edit.name; });
    if (!edit.entry) continue;
    if (edit.entry->name != edit.name || edit.entry->kind == TreeEntryKind::Conflict) return false;
    listing.insert(std::ranges::upper_bound(listing, *edit.entry, git_tree_less), *edit.entry);
  }
  return true;
}

}  // namespace

bool TulvData::derive_tree_listing(const client::Oid& old_tree, const client::Oid& new_tree,
                                   std::span<const TreeEdit> edits) {
  if (new_tree == empty_tree_oid()) return true;
  if (auto cached = trees()->get(new_tree); cached && *cached) return true;
  std::shared_ptr<const TreeListing> before;
  if (old_tree == empty_tree_oid()) {
    before = std::make_shared<const TreeListing>();
  } else if (auto cached = trees()->get(old_tree); cached && *cached) {
    before = std::move(**cached);
  } else {
    return false;
  }
  if (!in_git_order(*before)) return false;
  TreeListing after = *before;
  if (!apply_edits(after, edits)) return false;
  // The same id is the same entries, modes and ids: what another writer changed meanwhile, or
  // an edit that does not match what the service did, shows as another id.
  if (git_tree_oid(after) != new_tree) return false;
  trees()->insert(new_tree, std::make_shared<const TreeListing>(std::move(after)));
  return true;
}

bool TulvData::derive_written_trees(const client::Oid& old_root,
                                    std::span<const std::string_view> dirs,
                                    std::span<const TreeEdit> edits, const client::Oid& new_root,
                                    std::vector<DerivedTree>* derived) {
  // The listings before the write, from the root down to the written directory, all from the
  // cache. A directory the old tree lacks is new at the service: it held nothing before.
  std::vector<std::shared_ptr<const TreeListing>> before;
  before.reserve(dirs.size() + 1);
  std::vector<std::optional<client::Oid>> before_ids;
  before_ids.reserve(dirs.size() + 1);
  std::optional<client::Oid> tree = old_root;
  for (std::size_t depth = 0;; ++depth) {
    before_ids.push_back(tree);
    std::shared_ptr<const TreeListing> listing;
    if (!tree || *tree == empty_tree_oid()) {
      listing = std::make_shared<const TreeListing>();
    } else if (auto cached = trees()->get(*tree); cached && *cached) {
      listing = std::move(**cached);
    } else {
      return false;
    }
    if (!in_git_order(*listing)) return false;
    before.push_back(std::move(listing));
    if (depth == dirs.size()) break;
    const TreeListingEntry* next = find_entry(*before.back(), dirs[depth]);
    if (next != nullptr && next->kind != TreeEntryKind::Tree) return false;
    tree = next != nullptr ? std::optional(next->oid) : std::nullopt;
  }

  // Bottom up: the written directory with its edits, then each directory above with the new id
  // of the one below. The service keeps no empty directory, so one emptied leaves its parent.
  std::vector<std::pair<client::Oid, TreeListing>> made;
  made.reserve(before.size());
  TreeListing current = *before.back();
  if (!apply_edits(current, edits)) return false;
  made.emplace_back(git_tree_oid(current), std::move(current));
  for (std::size_t depth = dirs.size(); depth-- > 0;) {
    TreeListing above = *before[depth];
    const client::Oid& below = made.back().first;
    std::optional<TreeListingEntry> entry;
    if (below != empty_tree_oid()) {
      const TreeListingEntry* old = find_entry(above, dirs[depth]);
      entry = old != nullptr ? *old
                             : TreeListingEntry{.name = std::string(dirs[depth]),
                                                .kind = TreeEntryKind::Tree,
                                                .oid = below,
                                                .size = 0,
                                                .mode = kTreeMode,
                                                .file_type = TreeFileType::Directory,
                                                .adds = {},
                                                .removes = {}};
      entry->oid = below;
    }
    const TreeEdit step{std::string(dirs[depth]), std::move(entry)};
    if (!apply_edits(above, std::span(&step, 1))) return false;
    made.emplace_back(git_tree_oid(above), std::move(above));
  }
  // The same root is the same trees all the way down: anything else the service holds (another
  // writer's change meanwhile, an edit that does not match what the service did) shows as
  // another root, and then nothing is kept.
  if (made.back().first != new_root) return false;
  if (derived != nullptr) {
    derived->clear();
    for (std::size_t i = 0; i < made.size(); ++i) {
      derived->push_back(DerivedTree{before_ids[before_ids.size() - 1 - i], made[i].first});
    }
  }
  for (auto& [oid, listing] : made) {
    if (oid == empty_tree_oid()) continue;
    if (auto cached = trees()->get(oid); cached && *cached) continue;
    trees()->insert(oid, std::make_shared<const TreeListing>(std::move(listing)));
  }
  return true;
}

}  // namespace tulv::data
