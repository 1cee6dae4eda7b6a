#pragma once

// `WatcherState`: what stands behind one watcher of the watch channel. It hands the channel's
// events to the watcher's `next` calls, one event per call, in the order the calls were made,
// without any thread waiting for an event: a `next` queues a waiter, and whoever makes an event
// or the answer available completes it: the publisher (through the subscription's one-shot
// wake-up), `close`, the end of the channel, or the caller itself when an event is already
// there. A subscription that fell behind skips what was overwritten, silently.
//
// Closed: every pending and later `next` completes with none at once; the subscription is kept
// (and not read) until the state goes away. An ended channel completes every `next` with none.
//
// Thread-safety: any method from any thread. `mu_` guards the queue, the flags and every read of
// the subscription; it is taken after no other lock, and no waiter runs while it is held, nor
// while the channel's lock is held.
// Lifetime: shared by the watcher object and its pending calls; the channel's wake-up holds it
// only weakly. Waiters still queued when it goes away are dropped without being run.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "inode/watch_event.h"
#include "util/broadcast.h"

namespace tulv::path {

class WatcherState : public std::enable_shared_from_this<WatcherState> {
 public:
  // Gets the next event, or none once closed or ended. Runs on the thread that completes it and
  // must not block.
  using Waiter = std::move_only_function<void(std::optional<inode::WatchEvent>)>;

  explicit WatcherState(util::BroadcastReceiver<inode::WatchEvent> subscription)
      : subscription_(std::move(subscription)) {}
  WatcherState(const WatcherState&) = delete;
  WatcherState& operator=(const WatcherState&) = delete;

  // Queues `waiter` behind the ones already waiting. It may run before this returns.
  void next(Waiter waiter);

  // Marks the watcher closed and completes every pending waiter with none. Idempotent.
  void close();

  bool closed() const;

 private:
  // Completes the waiters at the head of the queue for which an answer is there, then, while
  // any is left, makes sure the subscription will wake `pump` once more.
  void pump();

  mutable std::mutex mu_;
  util::BroadcastReceiver<inode::WatchEvent> subscription_;  // reads guarded by mu_
  std::deque<Waiter> waiters_;                               // guarded by mu_
  bool closed_ = false;                                      // guarded by mu_
  // A wake-up is registered with the subscription and will run `pump`.
  bool armed_ = false;  // guarded by mu_
};

}  // namespace tulv::path
