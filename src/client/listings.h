#pragma once

// The two consumers of the paged listings that the data layer builds on: the complete tree
// listing of one tree, converted to `TreeListingEntry` records, and the stream of change
// summaries (change id text, commit id text) that stops after a given count.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/error.h"
#include "client/tree_listing_entry.h"
#include "client/vcs_client.h"
#include "util/fault.h"

namespace tulv::client {

// Every entry of the tree, page after page, in the service's order; the first failing page
// gives an error with op "list_tree" and resource "<tree hex> in <org>/<repo>", and the entries
// read before it are dropped.
std::expected<std::vector<TreeListingEntry>, ErrorWithContext> fetch_tree_listing(
    const VcsClient& client, std::string_view org, std::string_view repo, const TreeId& tree);

// One change of a listing as the layers above show it.
struct ChangeSummary {
  std::string change_id;  // 32 letters
  std::string commit_id;  // 40 hexadecimal digits
  friend bool operator==(const ChangeSummary&, const ChangeSummary&) = default;
};

// A failed page (op "list_changes", resource "from=<hex> in <org>/<repo>"), or a change the
// service sent without an id or a commit ("change missing id", "change missing commit oid").
using ChangeSummaryError = std::variant<ErrorWithContext, util::Fault>;

// At most `take` summaries of the changes reachable from `from`. Nothing is requested before the
// first `next`, none at all for `take` 0, and no further page once `take` items went out. Every
// item handed out counts, errors too. Polled by one thread at a time.
class ChangeSummaryStream {
 public:
  ChangeSummaryStream(const VcsClient& client, std::string_view org, std::string_view repo,
                      const CommitId& from, std::uint64_t take);

  std::optional<std::expected<ChangeSummary, ChangeSummaryError>> next();

 private:
  ChangeStream changes_;
  std::string resource_;
  std::uint64_t remaining_;
};

}  // namespace tulv::client
