#pragma once

// Sleeping that a stop request cuts short. Background loops (sweeper, watcher reconnection,
// retry back-off) sleep through these so that stopping them never waits out a full period.

#include <chrono>
#include <stop_token>

namespace tulv::util {

enum class SleepResult {
  Elapsed,  // the whole duration passed
  Stopped,  // a stop was requested before (or while) sleeping
};

// Sleeps until `deadline` on the steady clock or until `stop` is requested, whichever comes
// first. A token without a stop state sleeps the whole time. A stop already requested returns at
// once. When the deadline and the stop race, the result is Stopped.
SleepResult sleep_until(std::chrono::steady_clock::time_point deadline,
                        const std::stop_token& stop);

SleepResult sleep_for(std::chrono::nanoseconds duration, const std::stop_token& stop);

}  // namespace tulv::util
