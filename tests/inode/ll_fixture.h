#pragma once

// The test service (gRPC and REST on loopback ports) with the repository acme/site, and helpers
// that build a `TulvLL` over it and walk it by name.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inode/tulv_ll.h"
#include "testing/server/git_objects.h"
#include "testing/server/rest/rest_server.h"
#include "testing/server/test_server.h"
#include "util/clock.h"

namespace tulv::inode::testing {

// Bytes of a text, as the inode operations take them.
inline std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline constexpr const char* kApiKey = "inode-test-key";
inline constexpr std::uint64_t kMiB = 1024 * 1024;

// The error's variant `T`, when it is one.
template <class T>
std::optional<T> as(const storage::FsError& e) {
  if (const T* v = e.get_if<T>()) return *v;
  return std::nullopt;
}

class LlFixture : public ::testing::Test {
 protected:
  // Files of acme/site's first commit.
  virtual std::map<std::string, test_server::SeedFile> seed() const {
    return {{"README.md", {"hello\n"}},
            {"src/main.cc", {"int main() {}\n"}},
            {"src/lib/util.cc", {"// util\n"}},
            {"run.sh", {"#!/bin/sh\n", test_server::kModeExecutable}},
            {"link", {"README.md", test_server::kModeSymlink}},
            {".gitignore", {"*.log\n"}},
            {"debug.log", {"old log\n"}}};
  }

  void SetUp() override {
    test_server::TestServerOptions options;
    options.api_key = kApiKey;
    server_ = std::make_unique<test_server::TestServer>(options);
    repo_ = server_->model().create_repository("acme", "site", seed());
    server_->model().create_repository("acme", "docs", {{"index.md", {"# docs\n"}}});
    auto started = server_->start();
    ASSERT_TRUE(started.has_value()) << started.error();
    auto rest = test_server::RestServer::start(
        test_server::RestServerOptions{.directory = server_->shared_model(), .api_key = kApiKey});
    ASSERT_TRUE(rest.has_value()) << rest.error();
    rest_ = std::move(*rest);
  }

  // Options for acme (every repository mounted unless `mounted` says otherwise), no prefetch,
  // no disk cache.
  data::CoreOptions options(std::optional<std::set<std::string>> mounted = std::nullopt) const {
    data::CoreOptions o = data::CoreOptions::defaults();
    o.memory_cache.value = data::MemoryCacheConfig::Explicit{64 * kMiB};
    std::string base = rest_->base_url();
    base.resize(base.size() - std::string("/v1").size());
    o.api_base_url = base;
    o.vcs_url = "http://" + server_->grpc_address();
    o.orgs = {data::OrgConfig{"acme", {}, kApiKey, std::move(mounted)}};
    o.prefetch_enabled = false;
    return o;
  }

  std::shared_ptr<TulvLL> build(data::CoreOptions o, RuntimeOptions runtime = {}) {
    TulvLL::Env env;
    env.clock = clock_;
    auto ll = TulvLL::new_with_runtime_options(std::move(o), std::move(runtime), std::move(env));
    EXPECT_TRUE(ll.has_value()) << ll.error().to_string();
    return ll ? *ll : nullptr;
  }
  std::shared_ptr<TulvLL> build() { return build(options()); }

  // Looks `name` up and fails the test when that fails.
  static LookupReply must(TulvLL& ll, const InodeRef& parent, std::string_view name) {
    auto r = ll.lookup(parent, name);
    EXPECT_TRUE(r.has_value()) << name << ": " << r.error().to_string();
    if (!r) return {};
    return std::move(*r);
  }

  // References along a path from the root ("acme/site/src"), the last one last.
  static std::vector<LookupReply> walk(TulvLL& ll, const InodeRef& root,
                                       const std::vector<std::string>& names) {
    std::vector<LookupReply> out;
    for (const auto& n : names) {
      const InodeRef& parent = out.empty() ? root : out.back().ref;
      out.push_back(must(ll, parent, n));
      if (out.back().ref.empty()) break;
    }
    return out;
  }

  // acme/site/<names...>, its directories kept in `pinned` as the path layer pins them.
  static InodeRef site_ref(TulvLL& ll, const InodeRef& root, const std::vector<std::string>& names,
                           std::vector<InodeRef>& pinned) {
    std::vector<std::string> all{"acme", "site"};
    all.insert(all.end(), names.begin(), names.end());
    auto chain = walk(ll, root, all);
    InodeRef last = chain.back().ref.clone();
    for (auto& link : chain) pinned.push_back(std::move(link.ref));
    return last;
  }

  std::uint64_t calls(const std::string& method) { return server_->controls().call_count(method); }
  std::size_t rest_requests() { return rest_->requests().size(); }

  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
  std::unique_ptr<test_server::TestServer> server_;
  std::unique_ptr<test_server::RestServer> rest_;
  std::shared_ptr<test_server::Repository> repo_;
};

}  // namespace tulv::inode::testing
