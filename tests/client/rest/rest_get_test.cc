/*
 * Runs single-repository reads through the client against the loopback server and checks both
 * sides: the result the caller gets and the requests the server recorded. A typical test queues
 * faulty answers, makes one call, then compares the number of requests with the number of recorded
 * waits to tell a retried failure from a final one. Once the queued answers are used up, the
 * server answers from the directory again, which is how a retried call can succeed. Proxy settings
 * and the transport's own time limit are tested without the fixture.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "client/rest/rest_client.h"
#include "endless_answer_server.h"
#include "rest_fixture.h"
#include "util/log_capture.h"

namespace tulv::client::testing {
namespace {

using namespace std::chrono_literals;

// Gives null when the error holds another alternative. The pointer refers into `error`, so with a
// temporary it may be used only within the same full expression.
template <class T>
const T* kind_of(const RestError& error) {
  return std::get_if<T>(&error.kind());
}

using RestGet = RestFixture;

TEST_F(RestGet, ReadsRecordWithBearerUserAgentAndTwoSegments) {
  auto repo = client_->get("acme", "web");
  ASSERT_TRUE(repo.has_value()) << repo.error().to_string();
  EXPECT_EQ(repo->id, "id-acme-web");
  EXPECT_EQ(repo->tags.at("team"), "front");

  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1/acme/web");
  // Checked apart from the target, so that a bare trailing "?" would be noticed too.
  EXPECT_FALSE(requests[0].has_query_mark);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer key-1");
  EXPECT_EQ(requests[0].header("user-agent"), kUserAgent);
  EXPECT_EQ(requests[0].header("accept"), "*/*");
}

// A name must not change the shape of the path. Sent as they are, "a/b" would become two segments,
// ".." would step up to the parent, and "?" or "#" would end the path. The "é" goes out as its two
// UTF-8 bytes, %C3%A9.
TEST_F(RestGet, EachNameStaysOneLiteralSegment) {
  struct Case {
    std::string org;
    std::string repo;
    const char* target;
  };
  const Case cases[] = {
      {"acme", "a/b", "/v1/acme/a%2Fb"}, {"acme", "..", "/v1/acme/%2E%2E"},
      {".", ".", "/v1/%2E/%2E"},         {"acme", "x y?#%", "/v1/acme/x%20y%3F%23%25"},
      {"acme", "é", "/v1/acme/%C3%A9"},
  };
  for (const auto& c : cases) {
    // Stored under the raw name, so a successful read shows that the escaped segment decodes back
    // to exactly that name.
    directory_->add(c.org, c.repo);
    server_->clear_requests();
    auto repo = client_->get(c.org, c.repo);
    ASSERT_TRUE(repo.has_value()) << c.repo << ": " << repo.error().to_string();
    EXPECT_EQ(repo->name, c.repo);
    ASSERT_EQ(server_->requests().size(), 1u);
    EXPECT_EQ(server_->requests()[0].target, c.target);
  }
}

TEST_F(RestGet, ClassifiesStatusesWithoutRetrying) {
  const std::string error_body =
      R"({"error":{"details":{"k":[1]},"code":"denied","message":"no","extra":1}})";
  // Differs from `error_body` in two ways: the members come in the order code, message, details,
  // and the unknown "extra" is dropped. The text is therefore rendered from the parsed error, not
  // copied from the answer.
  const std::string rendered = R"({"error":{"code":"denied","message":"no","details":{"k":[1]}}})";
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  // Statuses 400 to 409 and 500 show the parsed error body. 501 and 418 are unexpected whatever
  // the body holds. A listed status whose body does not parse, or a 200 without a required field,
  // becomes a deserialization error that names the JSON path.
  const Case cases[] = {
      {400, error_body, "http 400: " + rendered},
      {401, error_body, "http 401: " + rendered},
      {403, error_body, "http 403: " + rendered},
      {404, error_body, "http 404: " + rendered},
      {406, error_body, "http 406: " + rendered},
      {409, error_body, "http 409: " + rendered},
      {500, error_body, "http 500: " + rendered},
      {501, error_body, "unexpected REST response status"},
      {418, "", "unexpected REST response status"},
      {404, "not json", "JSON deserialization error at path '.': "},
      {404, R"({"error":{"code":404,"message":"m"}})",
       "JSON deserialization error at path 'error.code': invalid type: integer `404`, expected a "
       "string"},
      {200, R"({"id":"x"})", "JSON deserialization error at path '.': missing field `org`"},
  };
  for (const auto& c : cases) {
    server_->clear_requests();
    server_->respond_next(c.status, c.body);
    auto repo = client_->get("acme", "web");
    ASSERT_FALSE(repo.has_value()) << c.status;
    // Compares only the start, because the parser's own message follows the path for the "not
    // json" case.
    EXPECT_TRUE(repo.error().to_string().starts_with(c.text))
        << c.status << ": " << repo.error().to_string();
    EXPECT_EQ(server_->requests().size(), 1u) << c.status;
  }
  // Covers the twelve cases together: one wait anywhere in the loop would show here.
  EXPECT_TRUE(time_.sleeps().empty());

  // Both render as "http N: ...", so the text alone does not tell the two kinds apart.
  server_->respond_next(404, error_body);
  EXPECT_NE(kind_of<RestError::ClientError>(client_->get("acme", "web").error()), nullptr);
  server_->respond_next(500, error_body);
  EXPECT_NE(kind_of<RestError::ServerError>(client_->get("acme", "web").error()), nullptr);
}

TEST_F(RestGet, ServerRefusesWrongKeyAndUnknownRepository) {
  // A second client on the same server, differing from `client_` only in its key.
  auto wrong_key = make_client(server_->base_url(), "other");
  auto refused = wrong_key->get("acme", "web");
  ASSERT_FALSE(refused.has_value());
  const auto* client_error = kind_of<RestError::ClientError>(refused.error());
  ASSERT_NE(client_error, nullptr) << refused.error().debug_string();
  EXPECT_EQ(client_error->status, 401);

  auto missing = client_->get("acme", "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(
      missing.error().to_string(),
      R"(http 404: {"error":{"code":"not_found","message":"repository 'acme/nope' not found","details":{"org":"acme","repo":"nope"}}})");
}

TEST_F(RestGet, RetriesTransientStatusesOnTheSchedule) {
  for (int status : {429, 502, 503, 504}) {
    server_->clear_requests();
    // Two queued failures and then the real record make three requests and two warnings for each
    // status.
    server_->respond_next(status, "<html>busy</html>", 2);
    // Created anew for each status, so the warnings of one round do not count in the next.
    log::CaptureSink sink(log::Level::Warn);
    auto repo = client_->get("acme", "web");
    ASSERT_TRUE(repo.has_value()) << status << ": " << repo.error().to_string();
    EXPECT_EQ(server_->requests().size(), 3u) << status;
    auto warnings = sink.with_message("retrying REST call after transient error");
    ASSERT_EQ(warnings.size(), 2u) << status;
    EXPECT_EQ(warnings[0].field_text("error"), "UnexpectedResponse");
    EXPECT_EQ(warnings[0].field_text("retry_after"), "100ms");
    // The wait doubles from 100 ms to 200 ms; the fixed random draw keeps both values exact.
    EXPECT_EQ(warnings[1].field_text("retry_after"), "200ms");
  }
}

TEST_F(RestGet, GivesUpWhenTheScheduleEnds) {
  // A hundred queued answers are far more than the attempts made, so the call cannot end by
  // reaching the real record.
  server_->respond_next(503, "", 100);
  auto repo = client_->get("acme", "web");
  ASSERT_FALSE(repo.has_value());
  EXPECT_NE(kind_of<RestError::UnexpectedResponse>(repo.error()), nullptr);
  // Waits of 0.1, 0.2, 0.4, 0.8, 1.6, 3.2, 6.4 and 10 s fit in 30 s; the next 10 s would not.
  EXPECT_EQ(time_.sleeps().size(), 8u);
  // The first request plus one after each of the eight waits. Those waits add up to 22.7 s; a
  // ninth of 10 s would reach 32.7 s.
  EXPECT_EQ(server_->requests().size(), 9u);
}

TEST_F(RestGet, RetriesTimeOutsBeforeTheHeadAndWhileReadingTheBody) {
  // Long enough that the answered third request never times out on a slow (sanitizer) build.
  auto client = make_client(server_->base_url(), kApiKey, {.proxies = {}, .timeout = 500ms});
  // Two different time-outs use up one request each: one gets no answer, the other gets a head and
  // "{" on a connection that stays open. The third request reads the real record.
  server_->stall_next(1);
  server_->truncate_next(200, "{", /*hold_open=*/true);
  auto repo = client->get("acme", "web");
  ASSERT_TRUE(repo.has_value()) << repo.error().to_string();
  EXPECT_EQ(server_->requests().size(), 3u);
  EXPECT_EQ(time_.sleeps().size(), 2u);
}

TEST_F(RestGet, AnAnswerThatNeverComesIsATimeOutRetried) {
  // Without a time-out of the caller's, only the stall bound ends the first request.
  auto client = make_client(server_->base_url(), kApiKey,
                            {.proxies = {}, .timeout = {}, .stall_timeout = 1s});
  // The retry meets a server that answers normally, so one stalled request costs one wait.
  server_->stall_next(1);
  auto repo = client->get("acme", "web");
  ASSERT_TRUE(repo.has_value()) << repo.error().to_string();
  EXPECT_EQ(server_->requests().size(), 2u);
  EXPECT_EQ(time_.sleeps().size(), 1u);
  EXPECT_EQ(HttpTransport::process_default()->options().stall_timeout, 20s);
  // However it trickles, no request of the service client runs longer than this.
  EXPECT_EQ(HttpTransport::process_default()->options().timeout, 30s);
}

TEST_F(RestGet, AnAnswerBodyThatNeverEndsFailsAtItsCapWithoutRetry) {
  // The answer carries no length, so the client cannot refuse it from the head and has to count
  // bytes while reading.
  EndlessAnswerServer endless(EndlessAnswerServer::Mode::Flood);
  auto client = make_client(endless.base_url());
  auto repo = client->get("acme", "web");
  // Comes before the assertions because a failed ASSERT returns from the test, and destroying the
  // server while its thread is still joinable would terminate the process.
  endless.stop();
  ASSERT_FALSE(repo.has_value());
  const auto* failed = kind_of<RestError::Client>(repo.error());
  ASSERT_NE(failed, nullptr) << repo.error().debug_string();
  EXPECT_EQ(failed->error.kind(), RestRequestError::Kind::BodyRead);
  // The cap is 16 MiB, 16 * 1024 * 1024 bytes.
  EXPECT_EQ(repo.error().to_string(),
            "error reading response body: answer body larger than 16777216 bytes");
  // A retry would download up to the cap once more, so both the single request and the absence of
  // waits matter.
  EXPECT_EQ(endless.requests(), 1);
  EXPECT_TRUE(time_.sleeps().empty());
}

TEST(HttpTransportLimits, ATricklingAnswerEndsAtTheRequestTimeLimit) {
  // A byte every 50 ms keeps the stall bound from ever firing.
  EndlessAnswerServer endless(EndlessAnswerServer::Mode::Trickle, 50ms);
  // Uses the transport directly, without the retry loop, so the time-out reaches the test as it
  // is.
  HttpTransport transport({.proxies = {}, .timeout = 1s});
  auto answer = transport.get(endless.base_url() + "/acme/web", "http", {});
  endless.stop();
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().timeout_or_connect) << answer.error().text;
  // Both flags are set together: the limit ran out, and it did so after the head had arrived.
  EXPECT_TRUE(answer.error().while_reading_body) << answer.error().text;
  EXPECT_GT(endless.body_bytes_sent(), 0u);
}

TEST_F(RestGet, BodyCutShortIsABodyReadErrorNotRetried) {
  // The same "{" as in the time-out test above, but here the connection closes. The body then
  // fails at once instead of timing out, and that is not retried.
  server_->truncate_next(200, "{", /*hold_open=*/false);
  auto repo = client_->get("acme", "web");
  ASSERT_FALSE(repo.has_value());
  const auto* client = kind_of<RestError::Client>(repo.error());
  ASSERT_NE(client, nullptr) << repo.error().debug_string();
  EXPECT_EQ(client->error.kind(), RestRequestError::Kind::BodyRead);
  EXPECT_TRUE(repo.error().debug_string().starts_with("Client(BodyReadError("));
  EXPECT_EQ(server_->requests().size(), 1u);
}

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
  // Binding to port 0 makes the kernel choose a free port, which is read back before the socket
  // closes. The socket never listens, so connecting to that port is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(RestGet, RetriesRefusedConnections) {
  auto closed = make_client("http://127.0.0.1:" + std::to_string(closed_port()) + "/v1");
  auto repo = closed->get("acme", "web");
  ASSERT_FALSE(repo.has_value());
  const auto* client = kind_of<RestError::Client>(repo.error());
  ASSERT_NE(client, nullptr) << repo.error().debug_string();
  EXPECT_EQ(client->error.kind(), RestRequestError::Kind::Http);
  EXPECT_TRUE(client->error.is_timeout_or_connect());
  // The same eight waits as for repeated 503 answers: a refused connection follows the full
  // schedule.
  EXPECT_EQ(time_.sleeps().size(), 8u);
}

TEST_F(RestGet, ParameterFailuresSendNothing) {
  // The short text is the same whichever name is empty; the debug text tells which.
  for (auto [org, repo] : {std::pair{"", "web"}, std::pair{"acme", ""}, std::pair{"", ""}}) {
    auto result = client_->get(org, repo);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "parameter validation");
  }
  // With both names empty, both are reported, so checking does not stop at the first failure.
  auto both = client_->get("", "");
  EXPECT_NE(both.error().debug_string().find("path.org"), std::string::npos);
  EXPECT_NE(both.error().debug_string().find("path.repo"), std::string::npos);
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_TRUE(time_.sleeps().empty());
}

TEST_F(RestGet, BaseThatCannotTakeSegmentsFailsEachCall) {
  // "mailto:ops" is a valid absolute URL, so the client is built, but it has no hierarchical path
  // to append segments to and the failure appears on the call.
  auto client = RestClient::create(RestEndpoint{.base_url = "mailto:ops"});
  ASSERT_TRUE(client.has_value());
  auto repo = (*client)->get("acme", "web");
  ASSERT_FALSE(repo.has_value());
  EXPECT_EQ(repo.error().to_string(), "URL cannot be a base");

  // Without a scheme this is not an absolute URL, so building the client already fails.
  auto relative = RestClient::create(RestEndpoint{.base_url = "api.example/v1"});
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().kind(), ClientBuildError::Kind::BaseUrl);

  // CR and LF inside a value would split the header in two; the value is refused before a request
  // exists.
  auto bad_key = RestClient::create(
      RestEndpoint{.base_url = "http://127.0.0.1/v1", .headers = {{"authorization", "a\r\nb"}}});
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(bad_key.error().kind(), ClientBuildError::Kind::InvalidHeader);
}

TEST_F(RestGet, FailureIsLoggedOnceInsideTheGetSpan) {
  log::CaptureSink sink(log::Level::Debug);
  server_->respond_next(404, R"({"error":{"code":"c","message":"m"}})");
  ASSERT_FALSE(client_->get("acme", "web").has_value());
  std::vector<log::CapturedEvent> errors;
  for (const auto& event : sink.events()) {
    // Filters on field and target because at Debug level the sink can also hold events from other
    // steps of the call.
    if (event.field("error") && event.target == kRestRepoTarget) errors.push_back(event);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, log::Level::Debug);
  ASSERT_FALSE(errors[0].spans.empty());
  EXPECT_EQ(errors[0].spans[0], "get");
  EXPECT_EQ(
      errors[0].field_text("error"),
      R"(ClientError { status: 404, body: "{\"error\":{\"code\":\"c\",\"message\":\"m\",\"details\":null}}" })");
}

TEST_F(RestGet, SendsThroughTheProxyOfItsScheme) {
  // The test server plays the proxy. Names under ".invalid" are reserved and do not resolve, so
  // the call can succeed only by going through it.
  std::string proxy = "http://127.0.0.1:" + std::to_string(server_->port());
  auto client = make_client("http://repos.invalid/v1", kApiKey,
                            {.proxies = {.http = proxy, .https = "", .no_proxy = ""}});
  auto repo = client->get("acme", "web");
  ASSERT_TRUE(repo.has_value()) << repo.error().to_string();
  ASSERT_EQ(server_->requests().size(), 1u);
  // A plain HTTP proxy is sent the absolute URL as its target, not just the path.
  EXPECT_EQ(server_->requests()[0].target, "http://repos.invalid/v1/acme/web");
}

TEST(ProxySettings, ReadsBothLetterCasesUpperFirst) {
  struct Case {
    std::map<std::string, std::string> env;
    ProxySettings expected;
  };
  // Expected values stand in the order http, https, no_proxy. The all_proxy value fills whichever
  // of the first two is missing but leaves no_proxy alone. In the last case HTTP_PROXY is set but
  // empty and counts as missing, so "A" is used for both schemes.
  const Case cases[] = {
      {{}, {}},
      {{{"http_proxy", "h1"}, {"https_proxy", "s1"}, {"no_proxy", "n1"}}, {"h1", "s1", "n1"}},
      {{{"HTTP_PROXY", "H"}, {"http_proxy", "h"}, {"NO_PROXY", "N"}, {"no_proxy", "n"}},
       {"H", "", "N"}},
      {{{"all_proxy", "a"}, {"HTTPS_PROXY", "S"}}, {"a", "S", ""}},
      {{{"ALL_PROXY", "A"}, {"all_proxy", "a"}, {"HTTP_PROXY", ""}}, {"A", "A", ""}},
  };
  for (const auto& c : cases) {
    auto settings = ProxySettings::from_environment([&](const char* name) -> const char* {
      // Like getenv, gives null for an unset name and an empty string for one set to nothing,
      // which keeps the two cases distinct.
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(settings, c.expected);
  }
}

}  // namespace
}  // namespace tulv::client::testing

namespace tulv::client::testing {
namespace {

TEST_F(RestGet, TakesBaseHeadersAndRetryFromTheServiceClient) {
  ClientConfig config;
  config.base_url = server_->base_url();
  config.api_key = kApiKey;
  config.vcs_url = "http://127.0.0.1:1";
  config.retry_env = time_.env();
  auto service = ServiceClient::create(config);
  ASSERT_TRUE(service.has_value()) << service.error().to_string();
  // The endpoint is derived from the service client instead of being spelled out, so the checks
  // below show what it carries over.
  auto client = RestClient::create(RestEndpoint::of(**service),
                                   std::make_shared<HttpTransport>(HttpTransportOptions{}));
  ASSERT_TRUE(client.has_value());

  // One failure is enough to show that the retry environment came along: its wait is recorded in
  // `time_`.
  server_->respond_next(502, "", 1);
  auto repo = (*client)->get("acme", "api");
  ASSERT_TRUE(repo.has_value()) << repo.error().to_string();
  EXPECT_EQ(time_.sleeps().size(), 1u);
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // Looks at the second request, so the headers are shown to be present on a retry as well.
  EXPECT_EQ(requests[1].header("authorization"), "Bearer key-1");
  EXPECT_TRUE(requests[1].header("user-agent").starts_with("tulv-dev/0.0.0 ("))
      << requests[1].header("user-agent");
  EXPECT_EQ(requests[1].header("accept"), "*/*");
}

}  // namespace
}  // namespace tulv::client::testing
