/*
 * Sleeps on a condition variable private to each call, so the wait ends only at the deadline or on
 * a stop request.
 */
#include "util/sleep.h"

#include <condition_variable>
#include <mutex>

namespace tulv::util {

SleepResult sleep_until(std::chrono::steady_clock::time_point deadline,
                        const std::stop_token& stop) {
  if (stop.stop_requested()) return SleepResult::Stopped;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing ever notifies `cv` except the stop callback that the stop-token overload installs.
  cv.wait_until(lock, stop, deadline, [] { return false; });
  // The wait's own result is the predicate's constant false either way, so the token tells the two
  // outcomes apart.
  return stop.stop_requested() ? SleepResult::Stopped : SleepResult::Elapsed;
}

SleepResult sleep_for(std::chrono::nanoseconds duration, const std::stop_token& stop) {
  if (duration <= std::chrono::nanoseconds::zero()) {
    // A zero or negative duration skips the clock and the wait.
    return stop.stop_requested() ? SleepResult::Stopped : SleepResult::Elapsed;
  }
  return sleep_until(std::chrono::steady_clock::now() + duration, stop);
}

}  // namespace tulv::util
