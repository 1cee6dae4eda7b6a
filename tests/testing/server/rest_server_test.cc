// The REST side of the test service as a server that must stay up: bytes that are not UTF-8 in
// names, malformed heads, failures inside a handler, too many connections, threads that cannot
// start and connections that never speak.

#include "testing/server/rest/rest_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "testing/server/model.h"
#include "tests/testing/server/http_probe.h"

namespace tulv::test_server {
namespace {

using nlohmann::json;

constexpr char kKey[] = "k";
constexpr char kReplacement[] = "\xEF\xBF\xBD";

class RestServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_->create_repository("acme", "site");
    // A name no JSON string can hold as it is, as a seed directory or command line may give.
    model_->create_repository("acme", "bin\xFF");
  }

  std::unique_ptr<RestServer> start(RestServerOptions options = {}) {
    options.directory = model_;
    options.api_key = kKey;
    auto server = RestServer::start(std::move(options));
    EXPECT_TRUE(server.has_value()) << server.error();
    return server ? std::move(*server) : nullptr;
  }

  static ProbeAnswer get(const RestServer& server, const std::string& target) {
    return http_exchange(server.port(), get_request(target, kKey));
  }

  std::shared_ptr<Model> model_ = std::make_shared<Model>();
};

TEST_F(RestServerTest, AnswersAreJsonWhateverBytesTheNamesDecodeTo) {
  auto server = start();
  ASSERT_TRUE(server);
  struct Case {
    const char* target;
    int status;
    bool replaced;  // whether the answer shows U+FFFD for a byte it could not write
  };
  const Case cases[] = {
      {"/v1/%FF/site", 404, true},    {"/v1/acme/%C3%28", 404, true}, {"/v1/%FF/repos", 404, true},
      {"/v1/acme/bin%FF", 200, true}, {"/v1/acme/repos", 200, true},  {"/v1/acme/site", 200, false},
      {"/v1/%ED%A0%80/x", 404, true},
  };
  for (const Case& c : cases) {
    ProbeAnswer answer = get(*server, c.target);
    EXPECT_EQ(answer.status, c.status) << c.target;
    json body;
    ASSERT_NO_THROW(body = json::parse(answer.body)) << c.target << ": " << answer.body;
    EXPECT_EQ(answer.body.find(kReplacement) != std::string::npos, c.replaced)
        << c.target << ": " << answer.body;
  }
  json page = json::parse(get(*server, "/v1/acme/repos").body);
  EXPECT_EQ(page["repos"].size(), 2u);
  EXPECT_EQ(page["repos"][0]["name"], std::string("bin") + kReplacement);
}

TEST_F(RestServerTest, RepeatedContentLengthIsRefused) {
  auto server = start();
  ASSERT_TRUE(server);
  const char* heads[] = {
      "content-length: 0\r\ncontent-length: 0\r\n",
      "content-length: 2\r\nContent-Length: 0\r\n",
      "Content-Length: 0\r\nx: y\r\ncontent-length: 2\r\n",
  };
  for (const char* head : heads) {
    std::string request = std::string("POST /v1/acme/site HTTP/1.1\r\nhost: x\r\n") + head +
                          "connection: close\r\n\r\nab";
    ProbeAnswer answer = http_exchange(server->port(), request);
    EXPECT_EQ(answer.status, 400) << head;
    EXPECT_EQ(json::parse(answer.body)["error"]["code"], "bad_request") << head;
  }
  EXPECT_EQ(get(*server, "/v1/acme/site").status, 200);
}

TEST_F(RestServerTest, AFailureWhileServingEndsOnlyItsConnection) {
  RestServerOptions options;
  options.fallback = [](const HttpRequest& request) -> std::optional<RestResponse> {
    if (request.path == "/throw") throw std::runtime_error("handler gave up on \xFF");
    return std::nullopt;
  };
  auto server = start(std::move(options));
  ASSERT_TRUE(server);
  ProbeAnswer failed = get(*server, "/throw");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(json::parse(failed.body)["error"]["message"],
            std::string("handler gave up on ") + kReplacement);
  EXPECT_EQ(get(*server, "/v1/acme/site").status, 200);
}

TEST_F(RestServerTest, ConnectionsBeyondTheCapAreRefusedUntilOneEnds) {
  RestServerOptions options;
  options.max_connections = 2;
  auto server = start(std::move(options));
  ASSERT_TRUE(server);
  // Accepted in the order they connected, so the third is the one beyond the cap.
  ProbeSocket first(server->port());
  ProbeSocket second(server->port());
  ProbeSocket third(server->port());
  ASSERT_GE(third.fd(), 0);
  ProbeAnswer refused = parse_answer(third.read_to_end());
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(json::parse(refused.body)["error"]["message"], "too many connections");

  // The server counts a connection out before closing it, so once the first has seen its end
  // there is room again.
  ASSERT_TRUE(first.send(get_request("/v1/acme/site", kKey)));
  EXPECT_EQ(parse_answer(first.read_to_end()).status, 200);
  EXPECT_EQ(get(*server, "/v1/acme/site").status, 200);
}

TEST_F(RestServerTest, AThreadThatCannotStartFailsOnlyItsConnection) {
  RestServerOptions options;
  auto failures = std::make_shared<std::atomic<int>>(1);
  options.start_thread = [failures](std::function<void()> body) {
    if (failures->fetch_sub(1) > 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread");
    }
    std::thread(std::move(body)).detach();
  };
  auto server = start(std::move(options));
  ASSERT_TRUE(server);
  ProbeAnswer refused = get(*server, "/v1/acme/site");
  EXPECT_EQ(refused.status, 503);
  EXPECT_TRUE(json::parse(refused.body)["error"]["message"].get<std::string>().starts_with(
      "cannot serve the connection: "))
      << refused.body;
  EXPECT_EQ(get(*server, "/v1/acme/site").status, 200);
}

TEST_F(RestServerTest, IdleConnectionsAreClosed) {
  RestServerOptions options;
  options.idle_timeout = std::chrono::milliseconds(50);
  auto server = start(std::move(options));
  ASSERT_TRUE(server);
  ProbeSocket silent(server->port());
  EXPECT_EQ(silent.read_to_end(), "");
  // Half a head counts as idle too.
  ProbeSocket slow(server->port());
  ASSERT_TRUE(slow.send("GET /v1/acme/site HTTP/1.1\r\n"));
  EXPECT_EQ(slow.read_to_end(), "");
  // A kept-alive connection after its answer.
  ProbeSocket kept(server->port());
  ASSERT_TRUE(kept.send("GET /v1/acme/site HTTP/1.1\r\nauthorization: Bearer k\r\n\r\n"));
  EXPECT_EQ(parse_answer(kept.read_to_end()).status, 200);
}

}  // namespace
}  // namespace tulv::test_server
