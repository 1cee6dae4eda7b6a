#pragma once

// The calls a host has queued for its foreground work and not yet started, counted process-wide,
// so that background work that would compete with them (the prefetcher's blob fetches) can hold
// back while any wait. The host makes a `QueuedForegroundCall` when it queues a call and marks it
// started when the call's body begins; a call that never starts (its queue stopped, its
// submission threw) is counted out when its token goes.
//
// Thread-safety: every member may be used from any thread. Lifetime: the count is a plain atomic
// with no destructor, so exit paths may touch it.

#include <cstddef>
#include <utility>

namespace tulv::util {

class QueuedForegroundCall {
 public:
  QueuedForegroundCall();
  QueuedForegroundCall(QueuedForegroundCall&& other) noexcept
      : counted_(std::exchange(other.counted_, false)) {}
  QueuedForegroundCall& operator=(QueuedForegroundCall&& other) noexcept {
    if (this != &other) {
      started();
      counted_ = std::exchange(other.counted_, false);
    }
    return *this;
  }
  ~QueuedForegroundCall() { started(); }

  // Counts the call out; later calls do nothing.
  void started();

  // Foreground calls queued now and not yet started.
  static std::size_t queued();

 private:
  bool counted_ = true;
};

}  // namespace tulv::util
