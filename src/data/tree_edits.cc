// A directory's listing after this instance's own write, made from the listing before it: the
// listing of a large directory then costs no pages of calls after every write into it.

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "data/tulv_data.h"

namespace tulv::data {

namespace {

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
  // Only a listing in git's order is known to be the service's order for the new tree too.
  if (std::adjacent_find(before->begin(), before->end(),
                         [](const TreeListingEntry& a, const TreeListingEntry& b) {
                           return !git_tree_less(a, b);
                         }) != before->end()) {
    return false;
  }
  TreeListing after = *before;
  for (const TreeEdit& edit : edits) {
    std::erase_if(after, [&](const TreeListingEntry& e) { return e.name == edit.name; });
    if (!edit.entry) continue;
    if (edit.entry->name != edit.name || edit.entry->kind == TreeEntryKind::Conflict) return false;
    after.insert(std::ranges::upper_bound(after, *edit.entry, git_tree_less), *edit.entry);
  }
  // The same id is the same entries, modes and ids: what another writer changed meanwhile, or
  // an edit that does not match what the service did, shows as another id.
  if (git_tree_oid(after) != new_tree) return false;
  trees()->insert(new_tree, std::make_shared<const TreeListing>(std::move(after)));
  return true;
}

}  // namespace tulv::data
