#pragma once

// A test service on a loopback port with one repository, and a client of that repository whose
// retry waits run on a fake clock.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "client/service_client.h"
#include "client/vcs_client.h"
#include "fake_retry_env.h"
#include "testing/server/test_server.h"

namespace tulv::client::testing {

inline constexpr const char* kApiKey = "test-key";

inline Oid to_oid(const test_server::ObjectId& id) { return Oid(id); }
inline ChangeId to_change(const test_server::ChangeKey& id) { return ChangeId(id); }

class VcsFixture : public ::testing::Test {
 protected:
  // Files of the repository's first commit; override before SetUp runs.
  virtual std::map<std::string, test_server::SeedFile> seed() const {
    return {{"README.md", {"hello\n"}}, {"src/main.cc", {"int main() {}\n"}}};
  }

  void SetUp() override {
    test_server::TestServerOptions options;
    options.api_key = kApiKey;
    server_ = std::make_unique<test_server::TestServer>(options);
    repo_ = server_->model().create_repository("acme", "site", seed());
    auto started = server_->start();
    ASSERT_TRUE(started.has_value()) << started.error();
    service_ = connect(kApiKey);
    client_ = VcsClient::create(*service_, repo_->id());
    auto main = repo_->resolve_ref("refs/heads/main");
    ASSERT_TRUE(main.has_value());
    main_commit_ = CommitId(to_oid(main->target));
    main_change_ = to_change(*main->change);
  }

  std::shared_ptr<ServiceClient> connect(std::optional<std::string> key) {
    ClientConfig config;
    config.base_url = "http://127.0.0.1:9/v1";
    config.api_key = std::move(key);
    config.vcs_url = "http://" + server_->grpc_address();
    config.retry_env = clock_.env();
    auto service = ServiceClient::create(std::move(config));
    EXPECT_TRUE(service.has_value());
    return *service;
  }

  test_server::TestControls& controls() { return server_->controls(); }

  // A fresh change on top of main, made by the service's model directly.
  ChangeId new_change() {
    auto change = repo_->create_change({main_commit_.bytes()}, std::nullopt);
    EXPECT_TRUE(change.has_value());
    return to_change(change->id);
  }

  FakeRetryClock clock_{0.5};
  std::unique_ptr<test_server::TestServer> server_;
  std::shared_ptr<test_server::Repository> repo_;
  std::shared_ptr<ServiceClient> service_;
  std::shared_ptr<VcsClient> client_;
  CommitId main_commit_;
  ChangeId main_change_;
};

}  // namespace tulv::client::testing
