#pragma once

// What a realtime watcher does when its stream ends or fails, and how it waits before it opens
// the stream again.

#include <grpcpp/support/status_code_enum.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stop_token>

namespace tulv::sync {

enum class StreamOutcome {
  Reopen,  // wait, then open the stream again from the resume point
  Stop,    // end the watcher
};

// The stream's plain end and the transient codes (1, 2, 4, 8, 13, 14) reopen; every other code
// stops the watcher.
StreamOutcome outcome_of(grpc::StatusCode code);

// Sleeps `delay`, or less when `stop` is requested first; false when cut short.
using ReconnectWait = std::function<bool(std::chrono::nanoseconds delay, std::stop_token stop)>;

// The real wait, through util::sleep_for.
ReconnectWait sleeping_wait();

// The pauses before a stream that failed for good is opened again: `first`, doubling at each
// failure in a row up to `most`, and `first` again once an item came through.
class RestartDelay {
 public:
  RestartDelay(std::chrono::nanoseconds first, std::chrono::nanoseconds most)
      : first_(first), most_(most), next_(first) {}
  std::chrono::nanoseconds next() {
    const std::chrono::nanoseconds now = next_;
    next_ = std::min(next_ * 2, most_);
    return now;
  }
  void reset() { next_ = first_; }

 private:
  std::chrono::nanoseconds first_;
  std::chrono::nanoseconds most_;
  std::chrono::nanoseconds next_;
};

}  // namespace tulv::sync
