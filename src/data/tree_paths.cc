/*
 * Resolves a slash-separated path to a tree entry by listing one directory per name, from a given
 * root tree downwards. Each listing comes through `TulvData::list_tree_shared`, so levels already
 * cached cost no service call. An absent path is a success without a value, while a failed listing
 * is an error; callers have to tell the two apart. The directory lookup is built on the entry
 * lookup and adds the root, which has no entry of its own.
 */
#include "data/tree_paths.h"

#include "data/tulv_data.h"

namespace tulv::data {

namespace {

// The first name of `path` and what follows it, past any empty names.
std::pair<std::string_view, std::string_view> first_name(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // For "a//b" this gives "a" and "/b"; the next call strips the extra slash.
  const std::size_t cut = path.find('/');
  if (cut == std::string_view::npos) return {path, std::string_view()};
  return {path.substr(0, cut), path.substr(cut + 1)};
}

}  // namespace

std::expected<std::optional<TreeListingEntry>, DataError> entry_at_path(TulvData& data,
                                                                        std::string_view org,
                                                                        std::string_view repo,
                                                                        const client::Oid& root,
                                                                        std::string_view path) {
  client::Oid tree = root;
  auto [name, rest] = first_name(path);
  while (!name.empty()) {
    auto listing = data.list_tree_shared(org, repo, tree);
    if (!listing) return std::unexpected(std::move(listing.error()));
    const TreeListingEntry* found = (*listing)->find(name);
    if (found == nullptr) return std::nullopt;
    // Looking ahead tells whether `found` is the last name. For "a/b" the first round finds "a"
    // and sees "b" ahead, so it goes down; the second sees nothing ahead and returns "b".
    std::tie(name, rest) = first_name(rest);
    // The kind is not checked here, so "file/" still yields the entry of a blob named "file".
    if (name.empty()) return *found;
    if (found->kind != TreeEntryKind::Tree) return std::nullopt;
    // The id is copied because `found` points into `listing`, which is let go at the end of this
    // round.
    tree = found->oid;
  }
  return std::nullopt;
}

std::expected<std::optional<client::Oid>, DataError> dir_tree_at_path(TulvData& data,
                                                                      std::string_view org,
                                                                      std::string_view repo,
                                                                      const client::Oid& root,
                                                                      std::string_view path) {
  // A path of slashes alone counts as empty too, and no listing is made for it.
  if (first_name(path).first.empty()) return root;
  auto entry = entry_at_path(data, org, repo, root, path);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (!*entry || (*entry)->kind != TreeEntryKind::Tree) return std::nullopt;
  return (*entry)->oid;
}

}  // namespace tulv::data
