#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "../test_dir.h"
#include "fake_backend.h"
#include "storage/leaky_bucket.h"

namespace tulv::storage {
namespace {

using namespace std::chrono_literals;
using testing::FakeBackend;
using testing::TestDir;

// Writers, truncations, reads, removals and caller flushes on a few inodes while the sweeper
// runs on a clock another thread keeps moving. Afterwards every entry flushes clean, its
// content is what the service last received, and no pin is left behind.
TEST(WriteWalStress, MixedOperationsWithRunningSweeperSettleCleanly) {
  TestDir dir;
  auto backend = std::make_shared<FakeBackend>();
  auto clock = std::make_shared<util::ManualClock>();
  auto heap = EphemeralHeap::open(dir / "wal", 256 * 1024);
  ASSERT_TRUE(heap);
  WalConfig config;
  config.dir = dir / "wal";
  config.idle_flush = 20ms;
  config.max_dirty_age = 50ms;
  config.sweep_period = 10ms;
  auto wal = WriteWal::create(std::move(*heap), config, backend, clock);

  std::atomic<bool> exited{false};
  // Each sweep is a task of its own, started by whichever thread moves the clock past its tick.
  std::mutex sweeps_mu;
  std::vector<std::thread> sweeps;  // guarded by sweeps_mu
  LeakyBucket::Hooks hooks;
  hooks.on_exit = [&] { exited = true; };
  ASSERT_TRUE(LeakyBucket::start(
      wal,
      [&](data::SpawnTask task) -> data::SpawnResult {
        std::lock_guard lock(sweeps_mu);
        sweeps.emplace_back(std::move(task));
        return data::SpawnedTask();
      },
      std::move(hooks)));

  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) {
      clock->advance(5ms);
      std::this_thread::yield();
    }
  });

  constexpr int kThreads = 6;
  constexpr int kOps = 1500;
  constexpr std::uint64_t kInodes = 5;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      const unsigned seed = 1000 + t;
      std::mt19937 rng(seed);
      for (int i = 0; i < kOps; ++i) {
        std::uint64_t ino = 1 + rng() % kInodes;
        switch (rng() % 10) {
          case 0:
          case 1:
          case 2:
          case 3: {
            std::vector<std::uint8_t> data(1 + rng() % 3000, static_cast<std::uint8_t>(rng()));
            auto r = wal->write(ino, rng() % 20000, data);
            // A concurrent removal may make the entry vanish between seeding and writing.
            if (!r) {
              ASSERT_TRUE(WriteWal::entry_went(r.error())) << r.error().debug_string();
            }
            break;
          }
          case 4: {
            auto r = wal->truncate(ino, rng() % 2 ? 0 : rng() % 10000);
            if (!r) {
              ASSERT_TRUE(WriteWal::entry_went(r.error())) << r.error().debug_string();
            }
            break;
          }
          case 5:
          case 6:
            (void)wal->read(ino, rng() % 10000, 4096);
            break;
          case 7:
          case 8: {
            // A concurrent removal may take writes no upload carried: the flush says so.
            auto r = wal->flush(ino);
            if (!r) {
              ASSERT_TRUE(WriteWal::entry_went(r.error())) << "seed " << seed;
            }
            break;
          }
          case 9:
            wal->remove(ino);
            break;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  ticker.join();

  for (std::uint64_t ino = 1; ino <= kInodes; ++ino) {
    if (auto r = wal->flush(ino); !r) {
      ASSERT_TRUE(WriteWal::entry_went(r.error()));
    }
    auto state = wal->entry_state(ino);
    if (!state) continue;
    EXPECT_FALSE(state->dirty || state->pinned || state->in_flight) << "ino " << ino;
    auto content = wal->read(ino, 0, UINT32_MAX);
    std::vector<std::uint8_t> last_sent;
    for (const auto& u : backend->uploads()) {
      if (u.ino == ino) last_sent = u.content;
    }
    if (state->write_count > 0) {
      EXPECT_EQ(*content, last_sent) << "ino " << ino;
    }
  }
  EXPECT_EQ(backend->live_pins(), 0);

  wal.reset();
  clock->advance(1s);
  while (!exited) std::this_thread::yield();
  // Once the sweeper ended nothing starts another sweep.
  std::lock_guard lock(sweeps_mu);
  for (auto& t : sweeps) t.join();
}

}  // namespace
}  // namespace tulv::storage
