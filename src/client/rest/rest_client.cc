/*
 * Fetches one repository, or the repositories of an organisation page by page, and turns each
 * failed request into a `RestError`. `create` checks the headers and the base URL once and keeps
 * the finished header lines for the later requests. `get` and `list_repos_page` each hand a
 * single-attempt method to `retry_rest`; an attempt checks its parameters, builds the URL, sends
 * the GET and lets `classify` read the answer. `list_repos` requests nothing itself: the
 * `RepoListing` it returns calls `list_repos_page` as it is drained.
 */
#include "client/rest/rest_client.h"

#include <fmt/format.h>

#include <utility>

#include "client/header_value.h"
#include "client/rest/repo_listing.h"
#include "util/log.h"

namespace tulv::client {

namespace {

// One failed parameter check, under its group and field ("path.org", "query.limit").
struct ValidationFailure {
  std::string field;
  std::string code;    // "length" or "range"
  std::string params;  // "min: 1, value: \"\""
};

// Joins all failures into one text, so a call with two bad parameters reports both. An empty org
// with a limit of 0 gives `ValidationErrors [path.org: length { min: 1, value: "" }, query.limit:
// range { min: 1, max: 100, value: 0 }]`.
RestError validation_error(const std::vector<ValidationFailure>& failures) {
  std::string text = "ValidationErrors [";
  for (std::size_t i = 0; i < failures.size(); ++i) {
    const auto& f = failures[i];
    text += fmt::format("{}{}: {} {{ {} }}", i == 0 ? "" : ", ", f.field, f.code, f.params);
  }
  text += "]";
  return RestError::Client{RestRequestError::validation(std::move(text))};
}

// Appends instead of returning, so that an attempt can gather the failures of several parameters
// before it gives up.
void check_name(std::vector<ValidationFailure>& failures, std::string field,
                std::string_view value) {
  if (value.empty()) failures.push_back({std::move(field), "length", "min: 1, value: \"\""});
}

// The 4xx statuses whose body is read as an error record. Another one, such as 429, becomes an
// `UnexpectedResponse` in `classify`.
bool documented_client_status(std::uint16_t status) {
  switch (status) {
    case 400:
    case 401:
    case 403:
    case 404:
    case 406:
    case 409:
      return true;
    default:
      return false;
  }
}

// Both branches pass the time-out flag on; without it a time-out would look like any other
// transport failure to whoever decides on a retry.
RestError transport_error(const HttpFailure& failure) {
  return RestError::Client{
      failure.while_reading_body
          ? RestRequestError::body_read(failure.text, failure.timeout_or_connect)
          : RestRequestError::http(failure.text, failure.timeout_or_connect)};
}

RestError deserialization_error(const JsonError& error) {
  return RestError::Client{RestRequestError::deserialization(error.path, error.message)};
}

// Reads an answer by its status class; `read_success` reads the body of a 200.
template <class T, class ReadSuccess>
std::expected<T, RestError> classify(const HttpAnswer& answer, ReadSuccess read_success) {
  if (answer.status == 200) {
    auto record = read_success(answer.body);
    if (!record) return std::unexpected(deserialization_error(record.error()));
    return std::move(*record);
  }
  bool client_class = documented_client_status(answer.status);
  if (client_class || answer.status == 500) {
    // The body must parse before the status is reported: a 404 with an unreadable body comes back
    // as a deserialization error, not as a `ClientError`.
    auto body = read_error_response(answer.body);
    if (!body) return std::unexpected(deserialization_error(body.error()));
    std::string rendered = render_error_body(*body);
    if (client_class) {
      return std::unexpected(RestError(RestError::ClientError{answer.status, std::move(rendered)}));
    }
    return std::unexpected(RestError(RestError::ServerError{answer.status, std::move(rendered)}));
  }
  // Reached by a 204 or a 503, for example; the body is ignored and only the status is kept.
  return std::unexpected(RestError(RestError::UnexpectedResponse{answer.status}));
}

std::string optional_number_debug(const std::optional<std::int64_t>& number) {
  return number ? fmt::format("Some({})", *number) : "None";
}

}  // namespace

std::expected<std::shared_ptr<RestClient>, ClientBuildError> RestClient::create(
    RestEndpoint endpoint, std::shared_ptr<HttpTransport> transport) {
  std::vector<std::string> lines;
  for (const auto& header : endpoint.headers) {
    // A colon in the name would move the point where the value starts, and a line break would
    // begin another header line.
    if (!is_valid_header_value(header.value) || header.name.empty() ||
        header.name.find_first_of(":\r\n") != std::string::npos) {
      return std::unexpected(ClientBuildError::invalid_header());
    }
    // libcurl drops a header given as "name:" with nothing after it; "name;" sends it empty.
    lines.push_back(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  auto base = RestBaseUrl::parse(endpoint.base_url);
  if (!base) return std::unexpected(ClientBuildError::base_url(std::move(base.error())));
  if (!transport) transport = HttpTransport::process_default();
  // Ownership by `shared_ptr` is a precondition of `list_repos`, which calls `shared_from_this`.
  return std::shared_ptr<RestClient>(new RestClient(std::move(endpoint), std::move(*base),
                                                    std::move(transport), std::move(lines)));
}

const RetryEnv& RestClient::retry_env() const {
  return endpoint_.retry_env ? *endpoint_.retry_env : *RetryEnv::system();
}

std::expected<Repo200ResponseRepo, RestError> RestClient::get(std::string_view org,
                                                              std::string_view repo) const {
  log::Span span =
      log::Span::create(log::Level::Debug, "get", kRestRepoTarget, {{"org", org}, {"repo", repo}});
  // Stays entered until the method returns, so the span covers all attempts and the log line
  // below.
  log::SpanEnter entered = span.enter();
  // The lambda holds `org` and `repo` by reference, which is enough because the result is awaited
  // here.
  auto result = retry_rest(endpoint_.retry, retry_env(), endpoint_.stop,
                           [&] { return attempt_get(org, repo); });
  if (!result) {
    TULV_LOG(log::Level::Debug, kRestRepoTarget, "",
             {"error", log::debug(result.error().debug_string())});
  }
  return result;
}

std::expected<Repo200ResponseRepo, RestError> RestClient::attempt_get(std::string_view org,
                                                                      std::string_view repo) const {
  std::vector<ValidationFailure> failures;
  check_name(failures, "path.org", org);
  check_name(failures, "path.repo", repo);
  // Returns before the URL is built, so a bad parameter costs no request.
  if (!failures.empty()) return std::unexpected(validation_error(failures));

  auto url = base_.request_url({org, repo}, "");
  if (!url)
    return std::unexpected(RestError(RestError::Client{RestRequestError::url_cannot_be_base()}));
  auto answer = transport_->get(*url, base_.scheme(), header_lines_);
  if (!answer) return std::unexpected(transport_error(answer.error()));
  return classify<Repo200ResponseRepo>(*answer, read_repo);
}

std::expected<Repo200Response, RestError> RestClient::list_repos_page(
    std::string_view org, const RepoPageQuery& query) const {
  return retry_rest(endpoint_.retry, retry_env(), endpoint_.stop,
                    [&] { return attempt_page(org, query); });
}

std::expected<Repo200Response, RestError> RestClient::attempt_page(
    std::string_view org, const RepoPageQuery& query) const {
  std::vector<ValidationFailure> failures;
  check_name(failures, "path.org", org);
  // Both bounds are allowed: 1 and 100 pass, 0 and 101 fail, and an absent limit is not checked.
  if (query.limit && (*query.limit < 1 || *query.limit > 100)) {
    failures.push_back(
        {"query.limit", "range", fmt::format("min: 1, max: 100, value: {}", *query.limit)});
  }
  if (!failures.empty()) return std::unexpected(validation_error(failures));

  std::string query_text;
  // An absent value adds no pair, while a cursor that is present but empty is still sent.
  if (query.cursor) append_query_pair(query_text, "cursor", *query.cursor);
  if (query.limit) append_query_pair(query_text, "limit", std::to_string(*query.limit));
  if (query.tags) append_query_pair(query_text, "tags", *query.tags);
  auto url = base_.request_url({org, "repos"}, query_text);
  if (!url)
    return std::unexpected(RestError(RestError::Client{RestRequestError::url_cannot_be_base()}));
  auto answer = transport_->get(*url, base_.scheme(), header_lines_);
  if (!answer) return std::unexpected(transport_error(answer.error()));
  return classify<Repo200Response>(*answer, read_repo_page);
}

// Checks nothing up front: an empty org or a limit of 101 shows up as the error of the first
// `next`.
RepoListing RestClient::list_repos(std::string org, std::optional<std::int64_t> limit) const {
  TULV_LOG(log::Level::Debug, kRestReposTarget, "listing repos", {"org", org},
           {"limit", log::debug(optional_number_debug(limit))});
  return RepoListing(shared_from_this(), std::move(org), limit);
}

}  // namespace tulv::client
