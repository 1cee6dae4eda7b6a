// Tree listings through the "trees" cache: a tree is listed from the service once, then served
// from memory or disk under its id.

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "data/tree_listing_convert.h"
#include "data/tulv_data.h"
#include "util/log.h"
#include "util/no_destructor.h"

namespace tulv::data {
bool is_path_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

TreeListing to_tree_listing(std::vector<client::TreeListingEntry> fetched,
                            const client::Oid& tree) {
  TreeListing out;
  out.reserve(fetched.size());
  for (auto& e : fetched) {
    if (!is_path_component(e.name)) {
      TULV_WARN(kDataTarget, "dropping tree entry whose name is not a path component",
                {"oid_hex", tree.to_hex()}, {"name", log::debug(client::quoted(e.name))});
      continue;
    }
    // The casts carry the numbers over unchanged, so the client's enums and the data layer's have
    // to give the same number to the same kind and file type.
    out.push_back(TreeListingEntry{.name = std::move(e.name),
                                   .kind = static_cast<TreeEntryKind>(e.kind),
                                   .oid = e.oid,
                                   .size = e.size,
                                   .mode = e.mode,
                                   .file_type = static_cast<TreeFileType>(e.file_type),
                                   .adds = std::move(e.added),
                                   .removes = std::move(e.removed)});
  }
  return out;
}

std::expected<std::shared_ptr<const TreeListing>, DataError> TulvData::list_tree_shared(
    std::string_view org, std::string_view repo, const client::Oid& tree) {
  // The empty tree needs neither cache, service nor repository state, and counts as neither hit
  // nor miss. Every caller shares the one listing, which is never destroyed.
  if (tree == empty_tree_oid()) {
    static const util::NoDestructor<std::shared_ptr<const TreeListing>> kEmpty(
        std::make_shared<const TreeListing>());
    return *kEmpty;
  }
  // The span is built only when debug logging is on, which spares the hex text on ordinary calls.
  // The optional keeps it entered until the function returns.
  std::optional<log::SpanEnter> entered;
  if (log::enabled(log::Level::Debug)) {
    entered.emplace(log::Span::create(log::Level::Debug, "TulvData::list_tree", kDataTarget,
                                      {{"org", org}, {"repo", repo}, {"oid_hex", tree.to_hex()}})
                        .enter());
  }

  // Two levels come back: the outer one fails when the cache itself does, the inner one is empty
  // on a plain miss. Both end in a fetch. The key is the tree id alone, so repositories that
  // contain the same tree share one listing.
  auto cached = trees()->get(tree);
  if (!cached) {
    // A cache closed by the process's exit is only missed.
    if (cached.error().kind() != CacheError::Kind::Closed) {
      TULV_ERROR(kDataTarget, "tree cache get failed — treating as miss",
                 {"err", cached.error().to_string()});
    }
  } else if (*cached) {
    tree_hits_.fetch_add(1, std::memory_order_relaxed);
    TULV_DEBUG(kDataTarget, "tree cache hit", {"cache", "tree"}, {"hit", true});
    return std::move(**cached);
  }
  // Counted per caller, before joining a fill: two callers that miss the same tree together add
  // two misses but may cause one listing.
  tree_misses_.fetch_add(1, std::memory_order_relaxed);
  TULV_DEBUG(kDataTarget, "tree cache miss, fetching from VCS", {"cache", "tree"}, {"hit", false});

  using Filled = std::expected<std::shared_ptr<const TreeListing>, DataError>;
  return tree_fills_
      .run(tree,
           [&]() -> Filled {
             // A listing that ended between this caller's miss and its turn is stored already.
             if (auto stored = trees()->get(tree); stored && *stored) return std::move(**stored);
             // The state is needed only from here on, so a cached tree can be listed even when the
             // repository has no loaded state.
             auto state = repo_state(org, repo);
             if (!state) return std::unexpected(std::move(state.error()));
             auto fetched =
                 client::fetch_tree_listing(*state->client, org, repo, client::TreeId(tree));
             if (!fetched) return std::unexpected(DataError::sdk(std::move(fetched.error())));
             // Names are filtered before the listing is stored, so hits never see a dropped entry
             // and its warning is logged per fetch, not per read.
             auto listing =
                 std::make_shared<const TreeListing>(to_tree_listing(std::move(*fetched), tree));
             trees()->insert(tree, listing);
             return listing;
           })
      .result;
}

std::expected<TreeListing, DataError> TulvData::list_tree(std::string_view org,
                                                          std::string_view repo,
                                                          const client::Oid& tree) {
  auto shared = list_tree_shared(org, repo, tree);
  if (!shared) return std::unexpected(std::move(shared.error()));
  // Copies the whole vector, so the caller may change it without touching the cached listing.
  return **shared;
}

std::shared_ptr<const TreeListing> TulvData::peek_tree_listing(const client::Oid& tree) {
  if (tree == empty_tree_oid()) {
    // `list_tree_shared` answers the empty tree before it looks at the organisation or repository,
    // so blank names do here.
    auto empty = list_tree_shared({}, {}, tree);
    return empty ? std::move(*empty) : nullptr;
  }
  std::shared_ptr<const TreeListing> held = trees()->peek_memory(tree);
  // A miss is not counted, because the caller is expected to go on to `list_tree_shared`, which
  // counts it.
  if (held) tree_hits_.fetch_add(1, std::memory_order_relaxed);
  return held;
}

std::uint64_t TulvData::tree_recency_epoch() const { return trees()->recency_epoch(); }

}  // namespace tulv::data
