#pragma once

// The time source that timed components take instead of reading the system clocks directly, so
// tests can drive time by hand: retry schedules, the write-back sweeper, time-to-live caches.
//
// `Clock` is an interface; `RealClock` reads the steady and system clocks; `ManualClock` keeps
// its own time, which only `advance` and `set_wall` move, and wakes its sleepers when an advance
// reaches their deadline. All implementations are safe to use from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>

#include "util/sleep.h"

namespace tulv::util {

class Clock {
 public:
  using MonoTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic time: never goes back; only differences mean anything.
  virtual MonoTime now() const = 0;
  // Calendar time, for timestamps shown to people and to the service.
  virtual WallTime wall_now() const = 0;
  // Sleeps until this clock's monotonic time reaches `deadline`, or until `stop` is requested.
  virtual SleepResult sleep_until(MonoTime deadline, const std::stop_token& stop) = 0;

  SleepResult sleep_for(std::chrono::nanoseconds duration, const std::stop_token& stop) {
    return sleep_until(now() + duration, stop);
  }

  // Runs `fn` once this clock's monotonic time reaches `deadline`, on a thread the clock keeps
  // for its timers, so that a periodic task holds no thread of its own between its runs. `fn`
  // must be short (it hands the work to where it is done): every timer of the clock waits for
  // it. False, and `fn` dropped unrun, when the clock has no timer thread and could not start one.
  virtual bool call_at(MonoTime deadline, std::move_only_function<void()> fn) = 0;

  // The process-wide real clock. Never destroyed, so detached threads may use it during exit.
  static std::shared_ptr<Clock> real();
};

class RealClock final : public Clock {
 public:
  MonoTime now() const override;
  WallTime wall_now() const override;
  SleepResult sleep_until(MonoTime deadline, const std::stop_token& stop) override;
  // One timer thread ("tulv-timer") for every real clock of the process, started by the first
  // call and never stopped; it waits without a deadline while no timer is set.
  bool call_at(MonoTime deadline, std::move_only_function<void()> fn) override;
};

// A clock for tests. Time stands still until the test moves it; sleepers whose deadline an
// advance reaches wake up. `wait_for_sleepers` lets a test wait until the code under test has
// gone to sleep before it advances, so no test needs a real sleep.
class ManualClock final : public Clock {
 public:
  // The default start is far enough from the epoch that code may subtract durations freely.
  explicit ManualClock(MonoTime mono_start = MonoTime{} + std::chrono::hours(24),
                       WallTime wall_start = WallTime{} + std::chrono::seconds(1'700'000'000));

  MonoTime now() const override;
  WallTime wall_now() const override;
  SleepResult sleep_until(MonoTime deadline, const std::stop_token& stop) override;
  // A timer is run by the `advance` that reaches its deadline, on the advancing thread, after the
  // clock has moved (at once, on the calling thread, when the deadline is already reached), and
  // counts as a sleeper until then.
  bool call_at(MonoTime deadline, std::move_only_function<void()> fn) override;

  // Moves monotonic and wall time forward together. A negative step is ignored: monotonic time
  // never goes back.
  void advance(std::chrono::nanoseconds step);
  // Sets wall time alone (wall time may jump either way, as the system clock can).
  void set_wall(WallTime wall);

  // Threads asleep on this clock: inside `sleep_until` with a deadline not yet reached. A
  // sleeper whose deadline an advance reached stops counting at once, before its thread has
  // even woken, so `advance` then `wait_for_sleepers(1)` waits for the next sleep.
  std::size_t sleeper_count() const;
  // Blocks until at least `count` threads sleep on this clock.
  void wait_for_sleepers(std::size_t count) const;

 private:
  mutable std::mutex mu_;
  // Woken on every advance (sleepers re-check their deadline) and every new sleeper (for
  // `wait_for_sleepers`).
  mutable std::condition_variable_any cv_;
  MonoTime mono_;                      // guarded by mu_
  WallTime wall_;                      // guarded by mu_
  std::multiset<MonoTime> deadlines_;  // of the threads in `sleep_until` and of the timers;
                                       // guarded by mu_
  std::multimap<MonoTime, std::move_only_function<void()>> timers_;  // guarded by mu_

  std::size_t asleep_locked() const;
};

}  // namespace tulv::util
