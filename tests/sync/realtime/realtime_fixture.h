#pragma once

// The test service (gRPC and REST on loopback ports) with acme/site and acme/docs, a `TulvLL`
// over it whose realtime watchers are the synchronisation layer's, watcher threads that the
// fixture joins, and an external writer: the service's own model, changing the change the
// instance follows as another client would.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "inode/tulv_ll.h"
#include "sync/realtime_registry.h"
#include "sync/watch_reconnect.h"
#include "testing/server/rest/rest_server.h"
#include "testing/server/test_server.h"

namespace tulv::sync::testing {

// A text's bytes, as the file system's write takes them.
inline std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline constexpr const char* kApiKey = "realtime-test-key";
inline constexpr std::chrono::seconds kPatience{20};

// Starts each task on a thread of its own and joins them all at the end of the test.
class TrackedSpawner {
 public:
  ~TrackedSpawner() { join_all(); }

  data::TaskSpawner spawner() {
    return [this](data::SpawnTask task) -> data::SpawnResult {
      auto finished = std::make_shared<std::atomic<bool>>(false);
      std::lock_guard lock(mu_);
      ++started_;
      threads_.emplace_back([this, task = std::move(task), finished]() mutable {
        task();
        task = nullptr;
        finished->store(true);
        std::lock_guard inner(mu_);
        ++finished_;
        cv_.notify_all();
      });
      return data::SpawnedTask(finished);
    };
  }

  int started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  bool wait_finished(int count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return finished_ >= count; });
  }
  int finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }
  void join_all() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;  // guarded by mu_
  int started_ = 0;                   // guarded by mu_
  int finished_ = 0;                  // guarded by mu_
};

// Counts calls of a hook and lets a test wait for a count.
class Counter {
 public:
  void add(std::uint64_t value) {
    std::lock_guard lock(mu_);
    values_.push_back(value);
    cv_.notify_all();
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return values_.size() >= count; });
  }
  // Waits until every one of `wanted` was added.
  bool wait_for_values(const std::vector<std::uint64_t>& wanted) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] {
      return std::ranges::all_of(
          wanted, [&](std::uint64_t v) { return std::ranges::find(values_, v) != values_.end(); });
    });
  }
  std::vector<std::uint64_t> values() const {
    std::lock_guard lock(mu_);
    return values_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::uint64_t> values_;  // guarded by mu_
};

// Holds whoever passes it while it is closed.
class Gate {
 public:
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  void open() {
    std::lock_guard lock(mu_);
    closed_ = false;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !closed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
};

class RealtimeFixture : public ::testing::Test {
 protected:
  virtual std::map<std::string, test_server::SeedFile> seed() const {
    return {{"README.md", {"hello\n"}},
            {"src/main.cc", {"int main() {}\n"}},
            {"src/lib/util.cc", {"// util\n"}},
            {"docs/guide.md", {"# guide\n"}}};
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

  void TearDown() override {
    op_gate_.open();
    ll_.reset();
    registry_.reset();
    spawner_.join_all();
  }

  // The settings every test starts from: reconnect waits counted and not slept; a watcher
  // stopped for good waits (counted) until its generation ends.
  RealtimeSettings settings() {
    RealtimeSettings s;
    s.restart_delay = s.max_restart_delay = std::chrono::hours(1);
    s.wait = [this](std::chrono::nanoseconds delay, std::stop_token stop) {
      waits_.add(static_cast<std::uint64_t>(delay.count()));
      if (delay >= std::chrono::hours(1)) return sleeping_wait()(delay, stop);
      return !stop.stop_requested();
    };
    s.hooks.after_op_event = [this](std::uint64_t op_id, bool recorded) {
      (recorded ? recorded_ops_ : unrecorded_ops_).add(op_id);
      op_gate_.pass();
    };
    s.hooks.after_evolog_event = [this](std::uint64_t id) { evolog_events_.add(id); };
    s.hooks.before_late_check = [this](std::uint64_t op_id) {
      std::function<void(std::uint64_t)> hook;
      {
        std::lock_guard lock(late_check_mu_);
        hook = late_check_;
      }
      if (hook) hook(op_id);
    };
    return s;
  }

  data::CoreOptions options() const {
    data::CoreOptions o = data::CoreOptions::defaults();
    o.memory_cache.value = data::MemoryCacheConfig::Explicit{64u << 20};
    std::string base = rest_->base_url();
    base.resize(base.size() - std::string("/v1").size());
    o.api_base_url = base;
    o.vcs_url = "http://" + server_->grpc_address();
    o.orgs = {data::OrgConfig{"acme", {}, kApiKey, std::nullopt}};
    o.prefetch_enabled = false;
    // Each sweep is a task of its own: with no sweep in a test's time, the tasks the spawner
    // started are the start of the sweeper and the watchers, which the tests count.
    o.wal_sweep_period = std::chrono::hours(1);
    return o;
  }

  void build(RealtimeSettings s) {
    registry_ = RealtimeRegistry::create(std::move(s));
    inode::RuntimeOptions runtime;
    runtime.task_spawner = spawner_.spawner();
    runtime.realtime = registry_;
    inode::TulvLL::Env env;
    env.before_local_lookup = [this](inode::Ino parent, std::string_view name) {
      std::function<void(inode::Ino, std::string_view)> hook;
      {
        std::lock_guard lock(late_check_mu_);
        hook = local_lookup_;
      }
      if (hook) hook(parent, name);
    };
    auto ll =
        inode::TulvLL::new_with_runtime_options(options(), std::move(runtime), std::move(env));
    ASSERT_TRUE(ll.has_value()) << ll.error().to_string();
    ll_ = *ll;
    root_ = ll_->root();
    // The write buffer's sweeper was started; its first task ends once its timer is set.
    base_tasks_ = spawner_.started();
    ASSERT_TRUE(spawner_.wait_finished(1));
    base_finished_ = spawner_.finished();
  }
  void build() { build(settings()); }

  inode::LookupReply must(const inode::InodeRef& parent, std::string_view name) {
    auto r = ll_->lookup(parent, name);
    EXPECT_TRUE(r.has_value()) << name << ": " << r.error().to_string();
    if (!r) return {};
    return std::move(*r);
  }
  // Enters acme/site, which registers its watchers; the references along the way.
  std::vector<inode::LookupReply> enter(std::string_view repo = "site") {
    std::vector<inode::LookupReply> out;
    out.push_back(must(root_, "acme"));
    out.push_back(must(out[0].ref, repo));
    return out;
  }

  // The change the instance follows, as the service names it.
  test_server::ChangeKey followed(std::string_view repo = "site") {
    auto target = ll_->data()->current_change("acme", repo);
    EXPECT_TRUE(target.has_value());
    return target ? target->change_id.bytes() : test_server::ChangeKey{};
  }

  static test_server::FileOp modify(std::string path, std::string content) {
    return test_server::ModifyFile{std::move(path),
                                   test_server::FileContent{std::move(content), {}}};
  }
  static test_server::FileOp create(std::string path, std::string content) {
    return test_server::CreateFile{std::move(path),
                                   test_server::FileContent{std::move(content), {}}, 0};
  }

  // Another writer: one operation on the followed change; its op id.
  std::uint64_t external_op(test_server::FileOp op) {
    auto applied = repo_->apply_ops(followed(), std::nullopt, {std::move(op)});
    EXPECT_TRUE(applied.has_value());
    return applied ? applied->last_op_id : 0;
  }
  // Another writer's snapshot of the followed change; its evolution-log event id.
  std::uint64_t external_snapshot() {
    auto snap = repo_->snapshot(followed(), std::nullopt, std::string("external"));
    EXPECT_TRUE(snap.has_value());
    return snap ? snap->evolog_id : 0;
  }

  // What the watchers run before each check of an operation that came after its commit.
  void on_late_check(std::function<void(std::uint64_t op_id)> hook) {
    std::lock_guard lock(late_check_mu_);
    late_check_ = std::move(hook);
  }

  // What a lookup runs once the directory's listing lacks the name, before the ephemeral store
  // is asked.
  void on_local_lookup(std::function<void(inode::Ino parent, std::string_view name)> hook) {
    std::lock_guard lock(late_check_mu_);
    local_lookup_ = std::move(hook);
  }

  // Until the generation following acme/site no longer follows it (a watcher stopped for good).
  bool wait_not_following() {
    const client::ChangeId change = ll_->data()->current_change("acme", "site")->change_id;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (registry_->follows("acme", "site", change)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The whole content of `file` as the instance reads it.
  std::string read_all(const inode::InodeRef& file) {
    auto fh = ll_->open(file, storage::OpenFlags(0));
    EXPECT_TRUE(fh.has_value());
    if (!fh) return {};
    auto got = ll_->read(*fh, 0, 1 << 20);
    EXPECT_TRUE(got.has_value());
    return got ? std::string(got->begin(), got->end()) : std::string();
  }

  // The id of the followed change's newest evolution-log entry (our last commit's, after a
  // flush), or none when the log is empty or cannot be read.
  std::optional<std::uint64_t> newest_log_entry() {
    std::size_t cursor = 0;
    auto log = repo_->evo_replay(followed(), 0, cursor);
    if (!log || log->empty()) return std::nullopt;
    return log->back().id;
  }

  // Until the evolution-log watcher has acted on the newest entry of the followed change's log.
  bool wait_acted_on_newest_log_entry() {
    const auto newest = newest_log_entry();
    return newest && evolog_events_.wait_for_values({*newest});
  }

  bool wait_streams(int count) {
    return server_->controls().wait_open_streams("WatchChangeOps", count, kPatience) &&
           server_->controls().wait_open_streams("WatchEvoLog", count, kPatience);
  }

  std::unique_ptr<test_server::TestServer> server_;
  std::unique_ptr<test_server::RestServer> rest_;
  std::shared_ptr<test_server::Repository> repo_;
  TrackedSpawner spawner_;
  Counter waits_;
  Counter recorded_ops_;
  Counter unrecorded_ops_;
  Counter evolog_events_;
  // Closed, it holds the change-operation watcher after the operation it just handled.
  Gate op_gate_;
  std::mutex late_check_mu_;
  std::function<void(std::uint64_t)> late_check_;                   // guarded by late_check_mu_
  std::function<void(inode::Ino, std::string_view)> local_lookup_;  // guarded by late_check_mu_
  std::shared_ptr<RealtimeRegistry> registry_;
  std::shared_ptr<inode::TulvLL> ll_;
  inode::InodeRef root_;
  int base_tasks_ = 0;
  int base_finished_ = 0;
};

}  // namespace tulv::sync::testing
