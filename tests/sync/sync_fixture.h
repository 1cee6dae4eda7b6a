#pragma once

// The inode layer's fixture (acme/site and acme/docs on the test service) with what the
// synchronisation tests add: repository configurations, a realtime double that counts the
// watcher generations started, the layer's `SyncState`, and id conversions from the model.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/ids.h"
#include "inode/realtime_watchers.h"
#include "sync/sync_state.h"
#include "tests/inode/ll_fixture.h"

namespace tulv::sync::testing {

using inode::testing::kApiKey;

// Records every generation it is asked to start and starts nothing; fails the starts while a
// failure is set.
class CountingWatchers final : public inode::RealtimeWatchers {
 public:
  std::expected<void, storage::FsError> start_generation(std::weak_ptr<inode::TulvLL>,
                                                         const std::string&, const std::string&,
                                                         const client::ChangeId& change) override {
    std::lock_guard lock(mu_);
    if (failure_) return std::unexpected(*failure_);
    started_.push_back(change);
    return {};
  }
  void fail_with(std::optional<storage::FsError> failure) {
    std::lock_guard lock(mu_);
    failure_ = std::move(failure);
  }
  std::vector<client::ChangeId> started() const {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<client::ChangeId> started_;    // guarded by mu_
  std::optional<storage::FsError> failure_;  // guarded by mu_
};

inline client::ChangeId change_id(const test_server::ChangeKey& key) {
  return *client::ChangeId::from_bytes(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

inline client::CommitId commit_id(const test_server::ObjectId& id) {
  return client::CommitId(*client::Oid::from_bytes(
      std::string_view(reinterpret_cast<const char*>(id.data()), id.size())));
}

class SyncFixture : public inode::testing::LlFixture {
 protected:
  // A `TulvLL` whose organisation acme configures `repos` and whose watchers are counted.
  std::shared_ptr<inode::TulvLL> build_with(std::vector<data::RepoSpec> repos) {
    data::CoreOptions o = options();
    o.orgs.front().repos = std::move(repos);
    inode::RuntimeOptions runtime;
    runtime.realtime = watchers_;
    return build(std::move(o), std::move(runtime));
  }

  // The commit site's default bookmark points at.
  test_server::ObjectId main_commit() const {
    return repo_->resolve_ref("refs/heads/main")->target;
  }
  test_server::ChangeKey main_change() const {
    return *repo_->resolve_ref("refs/heads/main")->change;
  }

  // The content of acme/site/<path...>, walked from the root afresh; none when that fails.
  std::optional<std::string> read_site(inode::TulvLL& ll, const std::vector<std::string>& path) {
    inode::InodeRef root = ll.root();
    std::vector<std::string> names{"acme", "site"};
    names.insert(names.end(), path.begin(), path.end());
    std::vector<inode::LookupReply> chain;
    for (const std::string& name : names) {
      auto next = ll.lookup(chain.empty() ? root : chain.back().ref, name);
      if (!next) return std::nullopt;
      chain.push_back(std::move(*next));
    }
    auto handle = ll.open(chain.back().ref, storage::OpenFlags());
    if (!handle) return std::nullopt;
    auto got = ll.read(*handle, 0, 1 << 20);
    if (!got) return std::nullopt;
    return std::string(got->begin(), got->end());
  }

  std::size_t grpc_calls() const { return server_->controls().calls().size(); }
  // REST requests that list an organisation's records.
  std::size_t rest_listings() const {
    std::size_t n = 0;
    for (const auto& r : rest_->requests()) {
      if (r.path.ends_with("/repos")) ++n;
    }
    return n;
  }

  std::shared_ptr<CountingWatchers> watchers_ = std::make_shared<CountingWatchers>();
  SyncState sync_;
};

}  // namespace tulv::sync::testing
