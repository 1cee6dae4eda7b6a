/*
 * SetUp seeds one organization with two repositories, starts a server over that directory and
 * points a client at the server's address. The fixture and the server share the directory, so a
 * repository added in the middle of a test shows up in the next request. Clients built here take
 * their clock from the fixture, which lets a test read back the waits of the retry loop without
 * spending real time on them. The directory and the clock lock their own mutex on access, so test
 * and server code can use them from different threads.
 */
#pragma once

// Shared pieces of the REST client tests: an in-memory repository directory, a retry
// environment whose clock only moves when the code under test sleeps, and a fixture that runs
// the REST test server on a loopback port with a client pointed at it.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/rest/rest_client.h"
#include "testing/server/repo_directory.h"
#include "testing/server/rest/rest_server.h"

namespace tulv::client::testing {

inline constexpr const char* kApiKey = "key-1";
inline constexpr const char* kUserAgent = "tulv-dev/0.0.0 (test-runtime 1.0)";

class MemoryDirectory final : public test_server::RepoDirectory {
 public:
  // Adding the same org and name again replaces the record. The id is derived from both names:
  // "acme" and "web" give "id-acme-web".
  void add(const std::string& org, const std::string& name,
           std::map<std::string, std::string> tags = {}) {
    std::lock_guard lock(mu_);
    test_server::RepoRecord record{.id = "id-" + org + "-" + name,
                                   .org = org,
                                   .name = name,
                                   .default_bookmark = "main",
                                   .head_change_id = "zzzzkkkkzzzzkkkkzzzzkkkkzzzzkkkk",
                                   .created_at = "2024-05-01T10:00:00Z",
                                   .tags = std::move(tags)};
    orgs_[org][name] = std::move(record);
  }
  bool has_org(const std::string& org) const override {
    std::lock_guard lock(mu_);
    return orgs_.contains(org);
  }
  // Hands out a copy, so the result stays valid after the lock is released and the record is
  // replaced.
  std::optional<test_server::RepoRecord> get(const std::string& org,
                                             const std::string& name) const override {
    std::lock_guard lock(mu_);
    auto o = orgs_.find(org);
    if (o == orgs_.end()) return std::nullopt;
    auto r = o->second.find(name);
    if (r == o->second.end()) return std::nullopt;
    return r->second;
  }
  std::vector<test_server::RepoRecord> list(const std::string& org) const override {
    std::lock_guard lock(mu_);
    std::vector<test_server::RepoRecord> out;
    // An unknown org gives an empty list. Records come out in the map's name order, not in the
    // order they were added: "web" then "api" is listed as api, web.
    if (auto o = orgs_.find(org); o != orgs_.end()) {
      for (const auto& [name, record] : o->second) out.push_back(record);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, test_server::RepoRecord>> orgs_;  // guarded by mu_
};

// Time stands still except when the retry loop sleeps, which records the delay and moves the
// clock by it; every random draw is 0.5, so each delay is its base interval (plus half a ns).
class FakeRetryTime {
 public:
  // The callbacks keep a plain pointer to this object, so it must outlive the clients that use
  // them. Environments from repeated calls share one clock and one list of delays.
  std::shared_ptr<const RetryEnv> env() {
    return std::make_shared<const RetryEnv>(RetryEnv{
        .now =
            [this] {
              std::lock_guard lock(mu_);
              return now_;
            },
        .sleep =
            [this](Nanos delay, const std::stop_token&) {
              std::lock_guard lock(mu_);
              sleeps_.push_back(delay);
              // Moving the clock by the delay lets a time budget run out as if the wait had really
              // happened.
              now_ += delay;
              return true;
            },
        .random_fraction = [] { return 0.5; },
    });
  }
  std::vector<Nanos> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point now_ =
      std::chrono::steady_clock::time_point{} + std::chrono::hours(1);  // guarded by mu_
  std::vector<Nanos> sleeps_;                                           // guarded by mu_
};

class RestFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = std::make_shared<MemoryDirectory>();
    directory_->add("acme", "web", {{"team", "front"}});
    directory_->add("acme", "api");
    server_ = start_server(directory_);
    client_ = make_client(server_->base_url());
  }

  std::unique_ptr<test_server::RestServer> start_server(std::shared_ptr<MemoryDirectory> directory,
                                                        std::size_t page_size = 50) {
    auto server = test_server::RestServer::start(
        {.directory = std::move(directory), .api_key = kApiKey, .default_page_size = page_size});
    EXPECT_TRUE(server.has_value()) << server.error();
    return std::move(*server);
  }

  // Clients made in one test have separate transports but share `time_`, so their delays end up in
  // the same list.
  std::shared_ptr<RestClient> make_client(std::string base_url, std::string api_key = kApiKey,
                                          HttpTransportOptions transport = {}) {
    RestEndpoint endpoint{
        .base_url = std::move(base_url),
        .headers = {{"accept", "*/*"},
                    {"user-agent", kUserAgent},
                    {"authorization", "Bearer " + api_key}},
        .retry = RetryConfig{},
        .retry_env = time_.env(),
    };
    auto client = RestClient::create(std::move(endpoint),
                                     std::make_shared<HttpTransport>(std::move(transport)));
    EXPECT_TRUE(client.has_value());
    return *client;
  }

  // Declared first and so destroyed last, after `client_`, whose retry environment points into it.
  FakeRetryTime time_;
  std::shared_ptr<MemoryDirectory> directory_;
  std::unique_ptr<test_server::RestServer> server_;
  std::shared_ptr<RestClient> client_;
};

}  // namespace tulv::client::testing
