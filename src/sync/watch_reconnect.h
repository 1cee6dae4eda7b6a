#pragma once

// What a realtime watcher does when its stream ends or fails, and how it waits before it opens
// the stream again.

#include <grpcpp/support/status_code_enum.h>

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

}  // namespace tulv::sync
