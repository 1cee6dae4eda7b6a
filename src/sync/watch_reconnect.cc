/*
 * Sorts the status code of an ended stream into reopen or stop, and supplies the interruptible
 * wait between two attempts.
 */
#include "sync/watch_reconnect.h"

#include "util/sleep.h"

namespace tulv::sync {

StreamOutcome outcome_of(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::UNKNOWN:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::UNAVAILABLE:
      return StreamOutcome::Reopen;
    default:
      return StreamOutcome::Stop;
  }
}

ReconnectWait sleeping_wait() {
  return [](std::chrono::nanoseconds delay, std::stop_token stop) {
    // Only a full sleep gives true, so a stop request during the wait reads as "do not reopen".
    return util::sleep_for(delay, stop) == util::SleepResult::Elapsed;
  };
}

}  // namespace tulv::sync
