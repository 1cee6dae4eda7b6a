/*
 * Tells time from the system clocks or from a clock moved by hand, and runs callbacks once their
 * deadline is reached. In real time, `call_at` files callbacks in one process-wide multimap, which
 * a single detached thread empties in deadline order. In manual time, sleepers and timers share a
 * multiset of deadlines, and `advance` releases both. Either way callbacks run with the mutex
 * released, so they may set further timers.
 */
#include "util/clock.h"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/alt_signal_stack.h"
#include "util/panic.h"

namespace tulv::util {

namespace {

// The timers of the real clocks: one thread that sleeps until the earliest deadline.
struct TimerThread {
  std::mutex mu;
  std::condition_variable cv;  // a timer earlier than every other was set
  std::multimap<Clock::MonoTime, std::move_only_function<void()>> timers;  // guarded by mu
  bool started = false;                                                    // guarded by mu

  // Looks up the earliest timer afresh after every wait, so a spurious wakeup or a newly set
  // earlier timer needs no special handling.
  void run() {
    pthread_setname_np(pthread_self(), "tulv-timer");
    std::unique_lock lock(mu);
    for (;;) {
      if (timers.empty()) {
        cv.wait(lock);
        continue;
      }
      const auto due = timers.begin()->first;
      if (std::chrono::steady_clock::now() < due) {
        cv.wait_until(lock, due);
        continue;
      }
      // Moved out and erased while the lock is held, because `fn` may add timers once it is
      // released.
      auto fn = std::move(timers.begin()->second);
      timers.erase(timers.begin());
      lock.unlock();
      try {
        fn();
      } catch (...) {
        report_panic(describe_current_exception(), kUnknownLocation);
      }
      fn = nullptr;  // its captures go with no lock held
      lock.lock();
    }
  }

  // Call only inside a catch handler: the bare `throw` rethrows the exception being handled, and
  // with none it terminates the process.
  static std::string describe_current_exception() {
    try {
      throw;
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "unknown exception";
    }
  }
};

TimerThread& timer_thread() {
  // Never destroyed: timers may be set and run while the process exits.
  static auto* t = new TimerThread();
  return *t;
}

}  // namespace

std::shared_ptr<Clock> Clock::real() {
  // Deliberately leaked: threads that outlive static destruction may still read the clock.
  static auto* const clock = new std::shared_ptr<Clock>(std::make_shared<RealClock>());
  return *clock;
}

Clock::MonoTime RealClock::now() const { return std::chrono::steady_clock::now(); }

Clock::WallTime RealClock::wall_now() const { return std::chrono::system_clock::now(); }

SleepResult RealClock::sleep_until(MonoTime deadline, const std::stop_token& stop) {
  return util::sleep_until(deadline, stop);
}

bool RealClock::call_at(MonoTime deadline, std::move_only_function<void()> fn) {
  TimerThread& t = timer_thread();
  std::unique_lock lock(t.mu);
  if (!t.started) {
    // The new thread blocks on `mu`, held here, until the first timer is filed. After a failed
    // start `started` stays false, so the next call tries again.
    std::optional<std::thread> thread = start_thread([&t] { t.run(); });
    if (!thread) {
      lock.unlock();
      fn = nullptr;
      return false;
    }
    thread->detach();
    t.started = true;
  }
  // With timers at 10 s and 20 s, a new one at 15 s needs no wakeup, but one at 5 s must cut the
  // current wait short.
  const bool earliest = t.timers.empty() || deadline < t.timers.begin()->first;
  t.timers.emplace(deadline, std::move(fn));
  lock.unlock();
  if (earliest) t.cv.notify_one();
  return true;
}

ManualClock::ManualClock(MonoTime mono_start, WallTime wall_start)
    : mono_(mono_start), wall_(wall_start) {}

Clock::MonoTime ManualClock::now() const {
  std::lock_guard lock(mu_);
  return mono_;
}

Clock::WallTime ManualClock::wall_now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

SleepResult ManualClock::sleep_until(MonoTime deadline, const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  if (stop.stop_requested()) return SleepResult::Stopped;
  if (mono_ >= deadline) return SleepResult::Elapsed;
  // Keeps the iterator so that only this thread's entry is erased later, even when others share
  // the deadline.
  const auto mine = deadlines_.insert(deadline);
  cv_.notify_all();
  const bool reached = cv_.wait(lock, stop, [&] { return mono_ >= deadline; });
  deadlines_.erase(mine);
  return reached ? SleepResult::Elapsed : SleepResult::Stopped;
}

bool ManualClock::call_at(MonoTime deadline, std::move_only_function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (mono_ < deadline) {
      deadlines_.insert(deadline);
      timers_.emplace(deadline, std::move(fn));
      cv_.notify_all();
      return true;
    }
  }
  fn();
  return true;
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  if (step <= std::chrono::nanoseconds::zero()) return;
  std::vector<std::move_only_function<void()>> due;
  {
    std::lock_guard lock(mu_);
    mono_ += std::chrono::duration_cast<MonoTime::duration>(step);
    wall_ += std::chrono::duration_cast<WallTime::duration>(step);
    while (!timers_.empty() && timers_.begin()->first <= mono_) {
      // Erases a single entry through `find`; erasing by value would also drop equal deadlines
      // whose iterators sleeping threads still hold.
      deadlines_.erase(deadlines_.find(timers_.begin()->first));
      due.push_back(std::move(timers_.begin()->second));
      timers_.erase(timers_.begin());
    }
  }
  cv_.notify_all();
  // Timers at +1 s and +3 s passed by a 5 s step run in that order, and both read +5 s from `now`.
  for (auto& fn : due) fn();
}

void ManualClock::set_wall(WallTime wall) {
  std::lock_guard lock(mu_);
  wall_ = wall;
}

std::size_t ManualClock::asleep_locked() const {
  // With deadlines 5, 10 and 10 at time 5, this counts 2: a deadline equal to the current time is
  // already reached.
  return static_cast<std::size_t>(std::distance(deadlines_.upper_bound(mono_), deadlines_.end()));
}

std::size_t ManualClock::sleeper_count() const {
  std::lock_guard lock(mu_);
  return asleep_locked();
}

void ManualClock::wait_for_sleepers(std::size_t count) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return asleep_locked() >= count; });
}

}  // namespace tulv::util
