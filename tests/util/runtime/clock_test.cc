#include "util/clock.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/sleep.h"

namespace tulv::util {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, TimeMovesOnlyWhenAdvanced) {
  ManualClock clock;
  const auto mono = clock.now();
  const auto wall = clock.wall_now();
  EXPECT_EQ(clock.now(), mono);
  clock.advance(1500ms);
  EXPECT_EQ(clock.now() - mono, 1500ms);
  EXPECT_EQ(clock.wall_now() - wall, 1500ms);
  clock.advance(-1s);
  EXPECT_EQ(clock.now() - mono, 1500ms) << "monotonic time went back";
  clock.set_wall(wall - 1h);
  EXPECT_EQ(clock.wall_now(), wall - 1h);
  EXPECT_EQ(clock.now() - mono, 1500ms);
}

TEST(ManualClock, SleeperWakesOnlyWhenAnAdvanceReachesItsDeadline) {
  ManualClock clock;
  std::atomic<bool> woke{false};
  SleepResult result{};
  std::thread sleeper([&] {
    result = clock.sleep_for(10s, {});
    woke = true;
  });
  clock.wait_for_sleepers(1);
  clock.advance(9s);
  // Advancing short of the deadline must leave the sleeper asleep; it re-registers nothing, so
  // the sleeper count staying at one is the observable proof.
  EXPECT_EQ(clock.sleeper_count(), 1u);
  EXPECT_FALSE(woke);
  clock.advance(1s);
  sleeper.join();
  EXPECT_EQ(result, SleepResult::Elapsed);
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

TEST(ManualClock, AWokenSleeperStopsCountingBeforeItsThreadRuns) {
  // A periodic task: each wake-up goes straight back to sleep. After an advance, waiting for one
  // sleeper must wait for the next sleep, not see the old one still leaving.
  ManualClock clock;
  std::atomic<int> ticks{0};
  std::stop_source stop;
  std::thread task([&] {
    while (clock.sleep_for(1s, stop.get_token()) == SleepResult::Elapsed) ++ticks;
  });
  for (int i = 1; i <= 20; ++i) {
    clock.wait_for_sleepers(1);
    EXPECT_EQ(ticks.load(), i - 1);
    clock.advance(1s);
  }
  clock.wait_for_sleepers(1);
  EXPECT_EQ(ticks.load(), 20);
  stop.request_stop();
  task.join();
}

TEST(ManualClock, StopWakesASleeper) {
  ManualClock clock;
  std::stop_source stop;
  SleepResult result{};
  std::thread sleeper([&] { result = clock.sleep_for(1h, stop.get_token()); });
  clock.wait_for_sleepers(1);
  stop.request_stop();
  sleeper.join();
  EXPECT_EQ(result, SleepResult::Stopped);
}

TEST(ManualClock, PastDeadlineAndRequestedStopReturnAtOnce) {
  ManualClock clock;
  EXPECT_EQ(clock.sleep_until(clock.now(), {}), SleepResult::Elapsed);
  EXPECT_EQ(clock.sleep_for(-1s, {}), SleepResult::Elapsed);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(clock.sleep_for(1h, stop.get_token()), SleepResult::Stopped);
}

TEST(ManualClock, ManySleepersWakeInDeadlineOrder) {
  ManualClock clock;
  constexpr int kSleepers = 8;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 1; i <= kSleepers; ++i) {
    threads.emplace_back([&, i] {
      EXPECT_EQ(clock.sleep_for(std::chrono::seconds(i), {}), SleepResult::Elapsed);
      ++woken;
    });
  }
  clock.wait_for_sleepers(kSleepers);
  for (int i = 1; i <= kSleepers; ++i) {
    clock.advance(1s);
    // Exactly the sleepers whose deadline is reached leave; wait for them to do so.
    while (clock.sleeper_count() != static_cast<std::size_t>(kSleepers - i)) {
      std::this_thread::yield();
    }
    EXPECT_EQ(clock.sleeper_count(), static_cast<std::size_t>(kSleepers - i));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), kSleepers);
}

TEST(RealClock, SharedInstanceIsMonotonic) {
  auto clock = Clock::real();
  EXPECT_EQ(clock, Clock::real());
  const auto a = clock->now();
  EXPECT_LE(a, clock->now());
  EXPECT_EQ(clock->sleep_for(0s, {}), SleepResult::Elapsed);
}

TEST(ManualClock, ATimerRunsWhenAnAdvanceReachesItAndCountsAsASleeperUntilThen) {
  ManualClock clock;
  std::vector<int> fired;
  ASSERT_TRUE(clock.call_at(clock.now() + 20ms, [&] { fired.push_back(2); }));
  ASSERT_TRUE(clock.call_at(clock.now() + 10ms, [&] { fired.push_back(1); }));
  EXPECT_EQ(clock.sleeper_count(), 2u);
  clock.advance(5ms);
  EXPECT_TRUE(fired.empty());
  clock.advance(15ms);  // both reached: run in deadline order on this thread
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  EXPECT_EQ(clock.sleeper_count(), 0u);
  // A deadline already reached runs at once.
  ASSERT_TRUE(clock.call_at(clock.now(), [&] { fired.push_back(3); }));
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
}

TEST(RealClock, TimersRunInDeadlineOrderOnOneSharedThread) {
  auto clock = Clock::real();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> fired;  // guarded by mu
  auto record = [&](std::string what) {
    return [&, what] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lock(mu);
      fired.push_back(what + "@" + name);
      cv.notify_all();
    };
  };
  // The order says something only when both timers were set before the earlier one was due: on
  // a machine slow enough to pass that point in between, the round is made again.
  for (int round = 0;; ++round) {
    const auto now = clock->now();
    ASSERT_TRUE(clock->call_at(now + 60ms, record("late")));
    ASSERT_TRUE(clock->call_at(now + 20ms, record("early")));
    const bool both_set_in_time = clock->now() < now + 20ms;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return fired.size() == 2; });
    EXPECT_GE(clock->now(), now + 60ms);
    if (!both_set_in_time && round < 20) {
      fired.clear();
      continue;
    }
    EXPECT_EQ(fired, (std::vector<std::string>{"early@tulv-timer", "late@tulv-timer"}));
    break;
  }
}

TEST(CancellableSleep, StopCutsASleepShort) {
  std::stop_source stop;
  std::atomic<bool> started{false};
  SleepResult result{};
  std::thread sleeper([&] {
    started = true;
    result = sleep_for(1h, stop.get_token());
  });
  while (!started) std::this_thread::yield();
  stop.request_stop();  // whether before or during the wait, the sleep ends Stopped
  sleeper.join();
  EXPECT_EQ(result, SleepResult::Stopped);
}

TEST(CancellableSleep, ShortSleepWithoutStopElapses) {
  EXPECT_EQ(sleep_for(1ms, {}), SleepResult::Elapsed);
  EXPECT_EQ(sleep_for(0ms, {}), SleepResult::Elapsed);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(sleep_for(0ms, stop.get_token()), SleepResult::Stopped);
  EXPECT_EQ(sleep_until(std::chrono::steady_clock::now() + 1h, stop.get_token()),
            SleepResult::Stopped);
}

}  // namespace
}  // namespace tulv::util
