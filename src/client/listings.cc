/*
 * Both consumers pull from a paged stream and wrap its bare call errors with an operation name and
 * a resource text. The tree listing drains its stream and returns a whole vector or an error. The
 * change summaries stay lazy: each next() converts one change and lowers a budget that doubles as
 * the end flag.
 */
#include "client/listings.h"

#include <fmt/format.h>

namespace tulv::client {

std::expected<std::vector<TreeListingEntry>, ErrorWithContext> fetch_tree_listing(
    const VcsClient& client, std::string_view org, std::string_view repo, const TreeId& tree) {
  const std::string hex = tree.to_hex();
  std::vector<TreeListingEntry> entries;
  TreeEntryStream stream = client.list_tree(tree);
  while (auto item = stream.next()) {
    // The outer optional marks the end of the stream, the inner expected a failed page.
    if (!*item) {
      return std::unexpected(ErrorWithContext(
          "list_tree", fmt::format("{} in {}/{}", hex, org, repo), std::move(item->error())));
    }
    entries.push_back(TreeListingEntry::from_tree_entry(std::move(**item)));
  }
  return entries;
}

ChangeSummaryStream::ChangeSummaryStream(const VcsClient& client, std::string_view org,
                                         std::string_view repo, const CommitId& from,
                                         std::uint64_t take)
    : changes_(client.list_changes(from)),
      resource_(fmt::format("from={} in {}/{}", from.to_hex(), org, repo)),
      remaining_(take) {}

std::optional<std::expected<ChangeSummary, ChangeSummaryError>> ChangeSummaryStream::next() {
  using Item = std::expected<ChangeSummary, ChangeSummaryError>;
  if (remaining_ == 0) return std::nullopt;
  auto item = changes_.next();
  if (!item) {
    // Makes the end final: later calls stop at the check above.
    remaining_ = 0;
    return std::nullopt;
  }
  // Counted before the item is examined: with a take of 2, a change without an id and the good one
  // after it use up both.
  --remaining_;
  if (!*item) {
    return Item(std::unexpect, std::in_place_type<ErrorWithContext>, "list_changes", resource_,
                std::move(item->error()));
  }
  const vcs::Change& change = **item;
  std::optional<ChangeId> id;
  if (change.has_id()) {
    // An id that does not parse leaves `id` empty and is reported as missing too.
    if (auto parsed = ChangeId::from_wire(change.id())) id = *parsed;
  }
  if (!id) return Item(std::unexpect, util::Fault::internal("change missing id"));
  auto commit = VcsClient::current_commit(change);
  if (!commit) {
    return Item(std::unexpect, util::Fault::internal("change missing commit oid"));
  }
  return ChangeSummary{id->to_string(), commit->to_hex()};
}

}  // namespace tulv::client
