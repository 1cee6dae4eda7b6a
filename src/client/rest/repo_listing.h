#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "client/error.h"
#include "client/rest/rest_client.h"
#include "client/rest/rest_types.h"

namespace tulv::client {

// The lazy stream of an organisation's repositories. Each `next` hands out the next repository
// of the page in hand, fetching the following page when the page is used up and the service said
// there is more. A page that fails for good is handed out as an error and ends the stream.
//
// Owned and polled by one thread at a time; it keeps its client alive.
class RepoListing {
 public:
  RepoListing(std::shared_ptr<const RestClient> client, std::string org,
              std::optional<std::int64_t> limit);

  // The next repository, the error that ended the listing, or nothing at the end.
  std::optional<std::expected<Repo200ResponseRepo, RestError>> next();

  // Drains the stream: every repository, or the first error.
  std::expected<std::vector<Repo200ResponseRepo>, RestError> collect();

 private:
  std::shared_ptr<const RestClient> client_;
  std::string org_;
  std::optional<std::int64_t> limit_;
  std::optional<std::string> cursor_;
  // Every cursor sent in this listing: a cursor that comes back would start a cycle.
  std::unordered_set<std::string> sent_cursors_;
  // The error that follows the page in hand, when its cursor repeated an earlier one.
  std::optional<RestError> after_page_;
  std::vector<Repo200ResponseRepo> page_;
  std::size_t position_ = 0;
  bool last_page_ = false;  // no page follows the one in hand
  bool ended_ = false;
};

}  // namespace tulv::client
