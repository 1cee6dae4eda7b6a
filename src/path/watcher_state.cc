#include "path/watcher_state.h"

#include <atomic>
#include <utility>
#include <vector>

namespace tulv::path {

namespace {

// Who runs the pump after a wake-up registration: the registering call itself when the wake-up
// fired before the registration returned (on that thread or another), else the wake-up.
enum Arming : int { kRegistering, kRegistered, kFired };

}  // namespace

void WatcherState::next(Waiter waiter) {
  {
    std::lock_guard lock(mu_);
    waiters_.push_back(std::move(waiter));
  }
  pump();
}

void WatcherState::close() {
  std::deque<Waiter> settled;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    settled.swap(waiters_);
  }
  for (auto& w : settled) w(std::nullopt);
}

bool WatcherState::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void WatcherState::pump() {
  for (;;) {
    std::vector<std::pair<Waiter, std::optional<inode::WatchEvent>>> ready;
    bool arm = false;
    {
      std::lock_guard lock(mu_);
      while (!waiters_.empty()) {
        std::optional<inode::WatchEvent> event;
        if (!closed_) {
          // Overwritten events were skipped by the read; Ended and Closed answer none.
          auto got = subscription_.try_recv();
          if (!got && got.error() == util::BroadcastError::Empty) break;
          if (got) event = std::move(*got);
        }
        ready.emplace_back(std::move(waiters_.front()), std::move(event));
        waiters_.pop_front();
      }
      if (!waiters_.empty() && !armed_) arm = armed_ = true;
    }
    for (auto& [waiter, event] : ready) waiter(std::move(event));
    if (!arm) return;

    auto arming = std::make_shared<std::atomic<int>>(kRegistering);
    subscription_.wait_async([weak = weak_from_this(), arming](util::BroadcastWake) {
      if (arming->exchange(kFired) == kRegistering) return;
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->mu_);
        self->armed_ = false;
      }
      self->pump();
    });
    if (arming->exchange(kRegistered) != kFired) return;
    std::lock_guard lock(mu_);
    armed_ = false;
  }
}

}  // namespace tulv::path
