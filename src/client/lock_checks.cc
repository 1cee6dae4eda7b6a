/*
 * Turns off Abseil's deadlock detection, so its mutexes stop tracking lock order.
 */
#include "client/lock_checks.h"

#include <absl/synchronization/mutex.h>

namespace tulv::client {

void skip_grpc_lock_order_checks() {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
}

}  // namespace tulv::client
