#pragma once

// The REST repository operations of one organisation's client: get one repository, and list
// the organisation's repositories page by page.
//
// Every attempt checks the parameters (nothing is sent when a check fails), forms the URL with
// each value as one path segment and the query form-encoded, sends a GET with the client's
// default headers and classifies the answer: 200 is read as the success record; 400, 401, 403,
// 404, 406 and 409 become `ClientError` and 500 `ServerError`, each with the error body
// rendered back to JSON; any other status is `UnexpectedResponse`. Answers 429, 502, 503 and 504
// and time-outs or connection failures of the HTTP client are retried on the client's delay
// schedule: one schedule for a `get`, a fresh one for every listing page.
//
// Thread-safety: a `RestClient` is immutable; any number of threads may call it at once.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/error.h"
#include "client/rest/http_transport.h"
#include "client/rest/rest_types.h"
#include "client/rest/rest_url.h"
#include "client/retry.h"
#include "client/service_client.h"

namespace tulv::client {

inline constexpr std::string_view kRestRepoTarget = "tulv_dev::client::repo";
inline constexpr std::string_view kRestReposTarget = "tulv_dev::client::repos";

// What the REST calls take from their organisation's `ServiceClient`.
struct RestEndpoint {
  std::string base_url{};
  std::vector<HeaderEntry> headers{};  // sent with every request
  RetryConfig retry{};
  std::shared_ptr<const RetryEnv> retry_env{};  // null: the real clock
  std::stop_token stop{};                       // requested: retry waits end at once

  static RestEndpoint of(const ServiceClient& client) {
    return RestEndpoint{client.base_url(), client.default_headers(), client.retry(),
                        client.retry_env(), client.stop_token()};
  }
};

// The query of one listing page; each member is sent only when present.
struct RepoPageQuery {
  std::optional<std::string> cursor{};
  std::optional<std::int64_t> limit{};  // 1 to 100
  std::optional<std::string> tags{};
};

class RepoListing;

class RestClient : public std::enable_shared_from_this<RestClient> {
 public:
  // Fails with `InvalidHeader` when a header value holds a byte a header may not hold (a line
  // break would otherwise split the request), or with `BaseUrl` when the base address does not
  // parse.
  static std::expected<std::shared_ptr<RestClient>, ClientBuildError> create(
      RestEndpoint endpoint,
      std::shared_ptr<HttpTransport> transport = HttpTransport::process_default());

  // The repository `repo` of `org`. Runs in the DEBUG span "get" and logs its failure there.
  std::expected<Repo200ResponseRepo, RestError> get(std::string_view org,
                                                    std::string_view repo) const;

  // One page of the listing under a schedule of its own.
  std::expected<Repo200Response, RestError> list_repos_page(std::string_view org,
                                                            const RepoPageQuery& query) const;

  // Every repository of `org`, read lazily page by page `limit` at a time (the service's page
  // size when absent). Nothing is sent before the first `next`. See repo_listing.h.
  RepoListing list_repos(std::string org, std::optional<std::int64_t> limit) const;

 private:
  RestClient(RestEndpoint endpoint, RestBaseUrl base, std::shared_ptr<HttpTransport> transport,
             std::vector<std::string> header_lines)
      : endpoint_(std::move(endpoint)),
        base_(std::move(base)),
        transport_(std::move(transport)),
        header_lines_(std::move(header_lines)) {}

  const RetryEnv& retry_env() const;
  std::expected<Repo200ResponseRepo, RestError> attempt_get(std::string_view org,
                                                            std::string_view repo) const;
  std::expected<Repo200Response, RestError> attempt_page(std::string_view org,
                                                         const RepoPageQuery& query) const;

  RestEndpoint endpoint_;
  RestBaseUrl base_;
  std::shared_ptr<HttpTransport> transport_;
  std::vector<std::string> header_lines_;  // "name: value"
};

}  // namespace tulv::client
