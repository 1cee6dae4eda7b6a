#include "storage/leaky_bucket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "../test_dir.h"
#include "fake_backend.h"
#include "util/log_capture.h"

namespace tulv::storage {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::FakeBackend;
using testing::TestDir;

// Drives the sweeper with a manual clock: each `tick` moves time one period and waits until
// the sweep of that tick has run, so no test sleeps.
class LeakyBucketTest : public ::testing::Test {
 protected:
  void SetUp() override { make_wal(100ms); }

  void make_wal(std::chrono::milliseconds period) {
    auto heap = EphemeralHeap::open(dir_ / "wal", 1 << 20);
    ASSERT_TRUE(heap) << heap.error().to_string();
    WalConfig config;
    config.dir = dir_ / "wal";
    config.sweep_period = period;
    wal_ = WriteWal::create(std::move(*heap), config, backend_, clock_);
  }

  void start() {
    LeakyBucket::Hooks hooks;
    hooks.after_sweep = [this](const std::vector<std::uint64_t>& flushed) {
      std::lock_guard lock(mu_);
      sweeps_.push_back({clock_->now() - start_, flushed});
      cv_.notify_all();
    };
    hooks.on_exit = [this] {
      std::lock_guard lock(mu_);
      exited_ = true;
      cv_.notify_all();
    };
    start_ = clock_->now();
    ASSERT_TRUE(LeakyBucket::start(wal_, spawner(), std::move(hooks)));
  }

  data::TaskSpawner spawner() {
    return [this](data::SpawnTask task) -> data::SpawnResult {
      // Each sweep is a task of its own: started by the sweeper's timer, on the thread that
      // advances the clock or on the sweep before it.
      ++spawned_;
      auto finished = std::make_shared<std::atomic<bool>>(false);
      std::lock_guard lock(threads_mu_);
      finished_.push_back(finished);
      threads_.emplace_back([task = std::move(task), finished]() mutable {
        task();
        finished->store(true);
      });
      return data::SpawnedTask(finished);
    };
  }

  void TearDown() override {
    wal_.reset();
    if (spawned_ > 0) {
      clock_->advance(1s);
      wait_exit();
      join_all();
    }
  }

  // Whether every task started so far has ended, waiting a while for the last ones to.
  bool all_finished() {
    for (int i = 0; i < 10'000; ++i) {
      {
        std::lock_guard lock(threads_mu_);
        if (std::ranges::all_of(finished_, [](const auto& f) { return f->load(); })) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Joins every task started so far; once the sweeper ended, nothing starts another.
  void join_all() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(threads_mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  // Moves time forward and waits for the sweep that this reaches.
  void tick(std::chrono::milliseconds step = 100ms) {
    std::size_t before = sweep_count();
    clock_->advance(step);
    wait_sweeps(before + 1);
  }
  void wait_sweeps(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sweeps_.size() >= n; });
  }
  void wait_exit() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return exited_; });
  }
  std::size_t sweep_count() {
    std::lock_guard lock(mu_);
    return sweeps_.size();
  }
  struct Sweep {
    std::chrono::nanoseconds at;  // since start
    std::vector<std::uint64_t> flushed;
  };
  std::vector<Sweep> sweeps() {
    std::lock_guard lock(mu_);
    return sweeps_;
  }

  TestDir dir_;
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
  std::shared_ptr<WriteWal> wal_;
  util::Clock::MonoTime start_;
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;                          // guarded by threads_mu_
  std::vector<std::shared_ptr<std::atomic<bool>>> finished_;  // guarded by threads_mu_
  std::atomic<int> spawned_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sweep> sweeps_;  // guarded by mu_
  bool exited_ = false;        // guarded by mu_
};

TEST_F(LeakyBucketTest, SingleWriteIsUploadedAtFirstTickAtLeastIdleDelayLater) {
  start();
  clock_->advance(30ms);
  ASSERT_TRUE(wal_->write(1, 0, bytes("x")));
  for (int i = 1; i <= 5; ++i) {
    tick(i == 1 ? 70ms : 100ms);
    EXPECT_TRUE(backend_->uploads().empty()) << "tick " << i;
  }
  tick();
  ASSERT_EQ(backend_->uploads().size(), 1u);
  EXPECT_EQ(sweeps().back().at, 600ms);
  EXPECT_FALSE(wal_->entry_state(1)->dirty);
}

TEST_F(LeakyBucketTest, ContinuouslyWrittenEntryIsUploadedOnceDirtyForMaxAge) {
  start();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(wal_->write(1, i, bytes("x")));
    tick();
    EXPECT_TRUE(backend_->uploads().empty()) << "tick " << i + 1;
  }
  ASSERT_TRUE(wal_->write(1, 4, bytes("x")));
  tick();
  // The tick at 500 ms: the last write is 100 ms old, but the entry has been dirty for 500 ms.
  EXPECT_EQ(sweeps().back().at, 500ms);
  ASSERT_EQ(sweeps().back().flushed, std::vector<std::uint64_t>{1});
}

TEST_F(LeakyBucketTest, SelectedEntriesAreUploadedInAscendingInodeOrder) {
  start();
  for (std::uint64_t ino : {30, 10, 20, 25}) ASSERT_TRUE(wal_->write(ino, 0, bytes("x")));
  ASSERT_TRUE(wal_->flush(25));  // clean entries are never selected
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_EQ(sweeps().back().flushed, (std::vector<std::uint64_t>{10, 20, 30}));
  auto uploads = backend_->uploads();
  ASSERT_EQ(uploads.size(), 4u);
  EXPECT_EQ(uploads[1].ino, 10u);
  EXPECT_EQ(uploads[2].ino, 20u);
  EXPECT_EQ(uploads[3].ino, 30u);
}

TEST_F(LeakyBucketTest, EntryBeingFlushedByCallerIsSkipped) {
  start();
  ASSERT_TRUE(wal_->write(4, 0, bytes("x")));
  backend_->hold_uploads();
  auto flushing = std::async(std::launch::async, [&] { return wal_->flush(4); });
  backend_->wait_uploads_started(1);
  for (int i = 0; i < 6; ++i) tick();
  for (const Sweep& s : sweeps()) EXPECT_TRUE(s.flushed.empty());
  backend_->release_uploads();
  ASSERT_TRUE(flushing.get());
  EXPECT_EQ(backend_->uploads().size(), 1u);
}

TEST_F(LeakyBucketTest, FailingUploadIsRetriedEveryTickWithOneWarningEach) {
  log::CaptureSink sink;
  start();
  backend_->fail_uploads(FsError(FsError::StaleWrite{}));
  ASSERT_TRUE(wal_->write(2, 0, bytes("x")));
  for (int i = 0; i < 7; ++i) tick();
  EXPECT_EQ(backend_->uploads().size(), 3u);  // at 500, 600 and 700 ms
  auto warnings = sink.with_message("write_wal sweeper: flush failed");
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(warnings[0].target, "tulvfs_core::write_wal");
  EXPECT_EQ(warnings[0].field_text("err"), "Backend(StaleWrite)");
  EXPECT_TRUE(wal_->entry_state(2)->dirty);
}

FsError refusal(grpc::StatusCode code) {
  return FsError(data::DataError::sdk("create_file", "n\x00x.txt",
                                      client::VcsError::grpc(code, "invalid path")));
}

TEST_F(LeakyBucketTest, UploadRefusedForGoodIsRetriedWithGrowingDelayAndWarnedOnce) {
  log::CaptureSink sink;
  start();
  backend_->fail_uploads(refusal(grpc::StatusCode::INVALID_ARGUMENT));
  ASSERT_TRUE(wal_->write(3, 0, bytes("kept")));
  for (int i = 0; i < 60; ++i) tick();
  // Six seconds: at every tick this would be 56 uploads; backing off it is a handful.
  const std::size_t refused = backend_->uploads().size();
  EXPECT_GE(refused, 2u);
  EXPECT_LE(refused, 5u);
  auto warnings = sink.with_message("write_wal sweeper: upload refused; retrying less often");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(warnings[0].field_text("ino"), "3");
  EXPECT_TRUE(sink.with_message("write_wal sweeper: flush failed").empty());
  EXPECT_TRUE(wal_->entry_state(3)->dirty);
  EXPECT_EQ(wal_->read(3, 0, 100), bytes("kept"));

  // Not given up: once the service takes it, a later retry uploads what was kept.
  backend_->fail_uploads(std::nullopt);
  for (int i = 0; i < 100 && wal_->entry_state(3)->dirty; ++i) tick();
  EXPECT_FALSE(wal_->entry_state(3)->dirty);
  EXPECT_EQ(backend_->uploads().back().content, bytes("kept"));
}

TEST_F(LeakyBucketTest, UnreachableServiceIsTriedOnceAtATimeWithGrowingDelaysAndWarnedOnce) {
  log::CaptureSink sink;
  start();
  backend_->fail_uploads(refusal(grpc::StatusCode::UNAVAILABLE));
  ASSERT_TRUE(wal_->write(5, 0, bytes("kept")));
  for (int i = 0; i < 100; ++i) tick();
  // Ten seconds: at every tick this would be 96 uploads; on the schedule from 100 ms, doubling,
  // each randomised by a quarter, it is about seven.
  auto uploads = backend_->uploads();
  EXPECT_GE(uploads.size(), 4u);
  EXPECT_LE(uploads.size(), 10u);
  for (const auto& upload : uploads) EXPECT_EQ(upload.attempts, client::Attempts::One);
  auto warnings =
      sink.with_message("write_wal sweeper: service unreachable; the content stays kept");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field_text("ino"), "5");
  EXPECT_TRUE(sink.with_message("write_wal sweeper: flush failed").empty());
  EXPECT_EQ(wal_->read(5, 0, 100), bytes("kept"));

  // The caller's own flush still lets the upload retry, and once the service answers, the
  // sweeper's next try needs no wait of its own.
  backend_->fail_uploads(std::nullopt);
  ASSERT_TRUE(wal_->write(6, 0, bytes("other")));
  ASSERT_TRUE(wal_->flush(6));
  EXPECT_EQ(backend_->uploads().back().attempts, client::Attempts::Retried);
  for (int i = 0; i < 150 && wal_->entry_state(5)->dirty; ++i) tick();
  EXPECT_FALSE(wal_->entry_state(5)->dirty);
  EXPECT_EQ(backend_->uploads().back().content, bytes("kept"));
}

TEST(LeakyBucket, OnlyRefusalsAnotherAttemptCannotChangeAreRefusedForGood) {
  struct Case {
    const char* name;
    FsError error;
    bool for_good;
  };
  const Case cases[] = {
      {"invalid argument", refusal(grpc::StatusCode::INVALID_ARGUMENT), true},
      {"not found", refusal(grpc::StatusCode::NOT_FOUND), true},
      {"permission denied", refusal(grpc::StatusCode::PERMISSION_DENIED), true},
      {"failed precondition", refusal(grpc::StatusCode::FAILED_PRECONDITION), true},
      {"unauthenticated", refusal(grpc::StatusCode::UNAUTHENTICATED), true},
      {"unavailable", refusal(grpc::StatusCode::UNAVAILABLE), false},
      {"internal", refusal(grpc::StatusCode::INTERNAL), false},
      {"aborted", refusal(grpc::StatusCode::ABORTED), false},
      {"stale write", FsError(FsError::StaleWrite{}), false},
      {"read-only", FsError(data::DataError::read_only()), false},
      {"backend gone", FsError::internal(kBackendGoneText), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LeakyBucket::refused_for_good(WalError(c.error)), c.for_good) << c.name;
  }
  EXPECT_FALSE(LeakyBucket::refused_for_good(WalError(util::Fault::internal("heap"))));
}

TEST_F(LeakyBucketTest, MissedTicksAreSkippedNotMadeUp) {
  start();
  clock_->advance(350ms);
  wait_sweeps(1);
  // Were missed ticks made up, the sweeper would sweep again before going back to sleep.
  clock_->wait_for_sleepers(1);
  EXPECT_EQ(sweep_count(), 1u);
  tick(50ms);
  tick(100ms);
  auto s = sweeps();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].at, 350ms);
  EXPECT_EQ(s[1].at, 400ms);
  EXPECT_EQ(s[2].at, 500ms);
}

TEST_F(LeakyBucketTest, HoldsNoThreadBetweenSweeps) {
  start();
  tick();
  tick();
  clock_->wait_for_sleepers(1);
  // The start and each sweep were tasks of their own, all ended: only the timer waits.
  EXPECT_TRUE(all_finished());
  EXPECT_EQ(spawned_.load(), 3);
}

TEST_F(LeakyBucketTest, SecondStartOnlyWarns) {
  log::CaptureSink sink;
  start();
  EXPECT_TRUE(LeakyBucket::start(wal_, spawner()));
  EXPECT_EQ(spawned_.load(), 1);
  auto warnings = sink.with_message("LeakyBucket::start called twice; ignoring");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "tulvfs_core::leaky_bucket");
}

TEST_F(LeakyBucketTest, EndsAtNextTickOnceBufferIsGoneAndHeapIsCleanedUp) {
  start();
  ASSERT_TRUE(wal_->write(1, 0, bytes("lost")));
  tick();
  wal_.reset();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "wal"));
  clock_->advance(100ms);
  wait_exit();
  EXPECT_EQ(sweep_count(), 1u);
  join_all();
}

TEST_F(LeakyBucketTest, ZeroPeriodEndsAtOnceWithoutSweeping) {
  log::CaptureSink sink;
  wal_.reset();
  make_wal(0ms);
  // Started inside a call's span: the sweeper belongs to no call, so its events carry no span.
  const auto span = log::Span::create_always(log::Level::Info, "tulv_fs", "tulvfs_napi");
  {
    const auto entered = span.enter();
    start();
  }
  wait_exit();
  join_all();
  EXPECT_EQ(sweep_count(), 0u);
  auto errors = sink.with_message("sweeper not started");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].spans.empty()) << errors[0].spans.front();
}

TEST_F(LeakyBucketTest, AStartThatCannotSpawnIsAnErrorAndLeavesTheSlotFree) {
  struct Case {
    const char* name;
    data::TaskSpawner failing;
    std::string expected;
  };
  const Case cases[] = {
      {"fails by its result",
       [](data::SpawnTask) -> data::SpawnResult {
         return std::unexpected(data::SpawnError{"Resource temporarily unavailable"});
       },
       "could not start a task: Resource temporarily unavailable"},
      {"throws",
       [](data::SpawnTask) -> data::SpawnResult {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
       },
       "could not start a task: Resource temporarily unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = LeakyBucket::start(wal_, c.failing);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().to_string(), c.expected);
    std::lock_guard lock(wal_->sweeper_mutex());
    EXPECT_FALSE(wal_->sweeper_slot().has_value());
  }
  // The slot stayed free, so a working spawner still starts the sweeper.
  start();
  EXPECT_EQ(spawned_.load(), 1);
  tick();
  EXPECT_EQ(sweep_count(), 1u);
}

}  // namespace
}  // namespace tulv::storage
