#include <gtest/gtest.h>

#include "client/service_client.h"
#include "client/vcs_client.h"
#include "fake_retry_env.h"
#include "http_status_server.h"
#include "util/log_capture.h"

namespace tulv::client {
namespace {

// Answers with an HTTP error status and no gRPC status, as a gateway in front of the service
// gives them: the status comes from gRPC's mapping of the HTTP status, in this client's words.
TEST(VcsHttpStatus, GatewayAnswersWithoutGrpcStatusMapByTheirHttpStatus) {
  struct Case {
    int http_status;
    grpc::StatusCode code;
    int attempts;
  };
  const Case cases[] = {
      {503, grpc::StatusCode::UNAVAILABLE, 9},    // retried for the whole 30 s budget
      {404, grpc::StatusCode::UNIMPLEMENTED, 1},  // final at once
  };
  for (const Case& c : cases) {
    testing::HttpStatusServer server(c.http_status);
    testing::FakeRetryClock clock;
    ClientConfig config;
    config.vcs_url = server.address();
    config.retry_env = clock.env();
    auto service = ServiceClient::create(config);
    ASSERT_TRUE(service.has_value());
    auto client = VcsClient::create(**service, "repo");
    log::CaptureSink sink(log::Level::Warn);
    auto commit = client->get_commit(CommitId());
    server.stop();
    ASSERT_FALSE(commit.has_value()) << c.http_status;
    EXPECT_EQ(commit.error().code(), c.code) << c.http_status;
    EXPECT_EQ(commit.error().message(),
              "grpc-status header missing, mapped from HTTP status code " +
                  std::to_string(c.http_status));
    EXPECT_EQ(server.requests(), c.attempts) << c.http_status;
    EXPECT_EQ(sink.with_message("retrying gRPC call after transient error").size(),
              static_cast<std::size_t>(c.attempts - 1))
        << c.http_status;
  }
}

}  // namespace
}  // namespace tulv::client
