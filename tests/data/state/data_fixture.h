/*
 * Starts both servers in process, connects a client to them and builds the TulvData that the state
 * tests use. SetUp registers the organisation but loads no repository, so a test calls load()
 * before it asks for anything that needs repository state. Tests then change the service through
 * repo_ or script failures through controls(), and use the call counts to tell stored answers from
 * fetched ones.
 */
#pragma once

// The test service (gRPC and REST on loopback ports) with the repository acme/site, and a data
// layer with the organisation "acme" registered and a manual clock for its record cache.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "client/service_client.h"
#include "data/core_options.h"
#include "data/tulv_data.h"
#include "testing/server/rest/rest_server.h"
#include "testing/server/test_server.h"
#include "util/clock.h"

namespace tulv::data::testing {

inline constexpr const char* kApiKey = "data-test-key";
inline constexpr std::uint64_t kMiB = 1024 * 1024;

inline client::Oid to_oid(const test_server::ObjectId& id) { return client::Oid(id); }
inline client::ChangeId to_change(const test_server::ChangeKey& id) { return client::ChangeId(id); }

// Derived fixtures can override the seed, the read-only set and the memory budget. These are read
// in SetUp and not in a constructor, so the overrides take effect.
class DataFixture : public ::testing::Test {
 protected:
  // Files of acme/site's first commit.
  virtual std::map<std::string, test_server::SeedFile> seed() const {
    return {{"README.md", {"hello\n"}}, {"src/main.cc", {"int main() {}\n"}}};
  }
  virtual std::set<std::string> read_only() const { return {}; }
  virtual std::uint64_t memory_bytes() const { return 64 * kMiB; }

  void SetUp() override {
    test_server::TestServerOptions options;
    options.api_key = kApiKey;
    server_ = std::make_unique<test_server::TestServer>(options);
    repo_ = server_->model().create_repository("acme", "site", seed());
    auto started = server_->start();
    ASSERT_TRUE(started.has_value()) << started.error();
    // REST shares the gRPC server's model, so a repository created there is visible through both.
    auto rest = test_server::RestServer::start(
        test_server::RestServerOptions{.directory = server_->shared_model(), .api_key = kApiKey});
    ASSERT_TRUE(rest.has_value()) << rest.error();
    rest_ = std::move(*rest);

    // connect() reads rest_->base_url(), so the REST server has to be stored first.
    service_ = connect(server_->grpc_address());
    data_ = make_data();
    data_->add_org_sync("acme", service_, std::nullopt, read_only());

    // Asked of the model directly, so SetUp adds nothing to the ResolveRef count that tests
    // compare.
    auto main = repo_->resolve_ref("refs/heads/main");
    ASSERT_TRUE(main.has_value());
    main_commit_ = client::CommitId(to_oid(main->target));
    main_change_ = to_change(*main->change);
  }

  // Only the gRPC address varies, which lets a test build a client whose gRPC port nobody answers
  // while REST still works.
  std::shared_ptr<const client::ServiceClient> connect(const std::string& grpc_address) {
    client::ClientConfig config;
    config.base_url = rest_->base_url();
    config.api_key = kApiKey;
    config.vcs_url = "http://" + grpc_address;
    auto service = client::ServiceClient::create(std::move(config));
    EXPECT_TRUE(service.has_value());
    return *service;
  }

  std::shared_ptr<TulvData> make_data() {
    CoreOptions options = CoreOptions::defaults();
    options.memory_cache.value = MemoryCacheConfig::Explicit{memory_bytes()};
    auto data = TulvData::create(options, TulvDataEnv{.clock = clock_});
    EXPECT_TRUE(data.has_value()) << data.error().to_string();
    return *data;
  }

  void load(const RevSelector& rev = RevSelector::bookmark("main")) {
    auto loaded = data_->ensure_repo_state("acme", "site", rev);
    // A failing ASSERT here leaves load() but not the calling test.
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  }

  test_server::TestControls& controls() { return server_->controls(); }
  std::uint64_t calls(const std::string& method) { return controls().call_count(method); }
  std::size_t rest_requests() { return rest_->requests().size(); }

  // The root tree of main's commit, read from the model.
  client::Oid main_tree() {
    // Reading the model leaves the GetCommit count untouched.
    auto tree = repo_->commit_tree(main_commit_.bytes());
    EXPECT_TRUE(tree.has_value());
    return to_oid(*tree);
  }

  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
  // Members are destroyed in reverse order, so the data layer and the client go before the servers
  // they talk to.
  std::unique_ptr<test_server::TestServer> server_;
  std::unique_ptr<test_server::RestServer> rest_;
  std::shared_ptr<test_server::Repository> repo_;
  std::shared_ptr<const client::ServiceClient> service_;
  std::shared_ptr<TulvData> data_;
  client::CommitId main_commit_;
  client::ChangeId main_change_;
};

}  // namespace tulv::data::testing
