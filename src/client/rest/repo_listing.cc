#include "client/rest/repo_listing.h"

#include <utility>

#include "util/log.h"

namespace tulv::client {

RepoListing::RepoListing(std::shared_ptr<const RestClient> client, std::string org,
                         std::optional<std::int64_t> limit)
    : client_(std::move(client)), org_(std::move(org)), limit_(limit) {}

std::optional<std::expected<Repo200ResponseRepo, RestError>> RepoListing::next() {
  for (;;) {
    if (position_ < page_.size()) return std::move(page_[position_++]);
    if (ended_ || last_page_) {
      ended_ = true;
      page_.clear();
      if (after_page_) {
        RestError error = std::move(*after_page_);
        after_page_.reset();
        return std::unexpected(std::move(error));
      }
      return std::nullopt;
    }
    auto page = client_->list_repos_page(org_, RepoPageQuery{cursor_, limit_, std::nullopt});
    if (!page) {
      ended_ = true;
      page_.clear();
      return std::unexpected(std::move(page.error()));
    }
    page_ = std::move(page->repos);
    position_ = 0;
    if (cursor_) sent_cursors_.insert(*cursor_);
    if (page->has_more && page->next_cursor && sent_cursors_.contains(*page->next_cursor)) {
      // Asking again with a cursor already sent would list the same pages for ever; the list
      // is not whole, so it ends with an error rather than passing for complete.
      last_page_ = true;
      after_page_ = RestError::Client{RestRequestError::repeated_cursor(*page->next_cursor)};
    } else if (page->has_more && page->next_cursor) {
      cursor_ = std::move(page->next_cursor);
    } else {
      last_page_ = true;
      if (page->has_more) {
        // The service promised more but gave no way to ask for it: the listing must end here,
        // and a silently short list would make repositories look missing.
        TULV_LOG(log::Level::Warn, kRestReposTarget,
                 "repository listing ends early: page has more but no next cursor", {"org", org_},
                 {"repos_on_page", page_.size()});
      }
    }
  }
}

std::expected<std::vector<Repo200ResponseRepo>, RestError> RepoListing::collect() {
  std::vector<Repo200ResponseRepo> out;
  while (auto item = next()) {
    if (!*item) return std::unexpected(std::move(item->error()));
    out.push_back(std::move(**item));
  }
  return out;
}

}  // namespace tulv::client
