#pragma once

// A bounded broadcast channel: every receiver gets every message sent after it subscribed, in
// sending order, each at its own pace, and a sender never waits for anyone.
//
// - Fixed capacity: a send into a full ring overwrites the oldest message.
// - A receiver that falls more than `capacity` messages behind skips what was overwritten,
//   silently, and goes on with the oldest message still held (`skipped` counts the loss).
// - A send while nobody is subscribed is dropped; `send` says how many receivers it reached.
// - The channel ends when the last `Broadcast` handle goes away or on `close`: receivers get
//   what is left, then `Ended`.
//
// Receiving without parking a thread: `try_recv`, plus `wait_async`, a one-shot waiter that the
// next send, the end of the channel, or the close of the receiver completes exactly once.
// Blocking `recv` (with an optional stop token) serves simple callers.
//
// Thread-safety: `Broadcast` handles may be used from any thread. A receiver is read by one
// thread at a time, but `close` and `cancel_wait` may be called from another thread while it
// waits; destroying a receiver must not race its other calls. Values are copied to each
// receiver (moved to the last one to read them), so T must be copyable.
// Lifetime: receivers and senders share the channel; any of them may outlive the others.
// Waiter callbacks run with no lock held, on the thread that completes them (a sender, a closer,
// or the registering thread when the wait is already over); they must be short, must not throw
// and must not assume the receiver still exists.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace tulv::util {

enum class BroadcastError {
  Empty,    // try_recv only: nothing unread yet
  Ended,    // the channel ended and this receiver has read everything left
  Closed,   // this receiver was closed
  Stopped,  // recv(stop): the stop was requested first
};

// Why a waiter registered with `wait_async` completed.
enum class BroadcastWake {
  Ready,      // a message arrived or the channel ended: call try_recv
  Closed,     // the receiver was closed or destroyed
  Cancelled,  // cancel_wait, or replaced by a newer waiter
};

const char* to_string(BroadcastError error);

template <class T>
class Broadcast;
template <class T>
class BroadcastReceiver;

namespace detail {

template <class T>
struct BroadcastChannel {
  using Waiter = std::move_only_function<void(BroadcastWake)>;

  struct Slot {
    std::optional<T> value;
    std::size_t unread{0};  // receivers that have yet to read this message
  };
  struct Node {
    std::uint64_t next{0};  // sequence number of the next message to read
    std::uint64_t skipped{0};
    bool closed{false};
    Waiter waiter;  // empty unless registered
  };

  explicit BroadcastChannel(std::size_t capacity) : slots(std::max<std::size_t>(1, capacity)) {}

  std::uint64_t oldest_held() const { return tail > slots.size() ? tail - slots.size() : 0; }

  // Counts the unread messages of `node` as read without reading them (the receiver leaves).
  // Returns the values this freed, to be destroyed once the lock is released.
  std::vector<T> forget_unread_locked(Node& node) {
    std::vector<T> freed;
    for (std::uint64_t seq = std::max(node.next, oldest_held()); seq < tail; ++seq) {
      Slot& slot = slots[seq % slots.size()];
      if (--slot.unread == 0 && slot.value) {
        freed.push_back(std::move(*slot.value));
        slot.value.reset();
      }
    }
    node.next = tail;
    return freed;
  }

  std::vector<Waiter> take_all_waiters_locked() {
    std::vector<Waiter> out;
    out.reserve(waiting.size());
    for (Node* n : waiting) {
      out.push_back(std::move(n->waiter));
      n->waiter = nullptr;
    }
    waiting.clear();
    return out;
  }

  void unlist_locked(Node* node) { std::erase(waiting, node); }

  void end() {
    std::vector<Waiter> woken;
    {
      std::lock_guard lock(mu);
      if (ended) return;
      ended = true;
      woken = take_all_waiters_locked();
    }
    cv.notify_all();
    for (auto& w : woken) w(BroadcastWake::Ready);
  }

  std::mutex mu;
  std::condition_variable_any cv;  // blocking receivers: a send, the end or a close
  std::vector<Slot> slots;         // guarded by mu; message `seq` lives in slots[seq % size]
  std::uint64_t tail{0};           // guarded by mu; sequence number of the next send
  std::size_t receivers{0};        // guarded by mu
  std::size_t senders{1};          // guarded by mu
  std::size_t blocked{0};          // guarded by mu; receivers inside a blocking recv
  bool ended{false};               // guarded by mu
  std::vector<Node*> waiting;      // guarded by mu; receivers with a registered waiter
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
  using Channel = detail::BroadcastChannel<T>;

 public:
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      close();
      channel_ = std::move(other.channel_);
      node_ = std::move(other.node_);
    }
    return *this;
  }
  ~BroadcastReceiver() { close(); }

  // The next unread message; Empty, Ended or Closed when there is none.
  std::expected<T, BroadcastError> try_recv() {
    if (!channel_) return std::unexpected(BroadcastError::Closed);
    std::lock_guard lock(channel_->mu);
    return take_locked();
  }

  // Blocks until a message, the end of the channel, the close of this receiver or the stop.
  std::expected<T, BroadcastError> recv(const std::stop_token& stop = {}) {
    if (!channel_) return std::unexpected(BroadcastError::Closed);
    std::unique_lock lock(channel_->mu);
    ++channel_->blocked;
    const bool woke = channel_->cv.wait(lock, stop, [&] {
      return node_->closed || channel_->ended || node_->next < channel_->tail;
    });
    --channel_->blocked;
    if (!woke) return std::unexpected(BroadcastError::Stopped);
    return take_locked();
  }

  // Registers `waiter` to run once: at the next send, the end of the channel, or the close of
  // this receiver. When a message is already unread, the channel has ended or the receiver is
  // closed, it runs at once on this thread. A waiter still pending is replaced and completes
  // with Cancelled.
  void wait_async(std::move_only_function<void(BroadcastWake)> waiter) {
    if (!channel_) {
      waiter(BroadcastWake::Closed);
      return;
    }
    std::move_only_function<void(BroadcastWake)> replaced;
    BroadcastWake now = BroadcastWake::Ready;
    {
      std::lock_guard lock(channel_->mu);
      if (node_->closed) {
        now = BroadcastWake::Closed;
      } else if (channel_->ended || node_->next < channel_->tail) {
        now = BroadcastWake::Ready;
      } else {
        replaced = std::exchange(node_->waiter, std::move(waiter));
        if (!replaced) channel_->waiting.push_back(node_.get());
        waiter = nullptr;
      }
    }
    if (replaced) replaced(BroadcastWake::Cancelled);
    if (waiter) waiter(now);
  }

  // Completes a pending waiter with Cancelled; false when none was pending.
  bool cancel_wait() {
    if (!channel_) return false;
    std::move_only_function<void(BroadcastWake)> waiter;
    {
      std::lock_guard lock(channel_->mu);
      if (!node_->waiter) return false;
      waiter = std::move(node_->waiter);
      node_->waiter = nullptr;
      channel_->unlist_locked(node_.get());
    }
    waiter(BroadcastWake::Cancelled);
    return true;
  }

  // Ends this receiver: its unread messages are released, a pending waiter completes with
  // Closed, a blocked recv returns Closed, and every later receive returns Closed.
  void close() {
    if (!channel_) return;
    std::move_only_function<void(BroadcastWake)> waiter;
    std::vector<T> freed;
    {
      std::lock_guard lock(channel_->mu);
      if (node_->closed) return;
      node_->closed = true;
      --channel_->receivers;
      freed = channel_->forget_unread_locked(*node_);
      if (node_->waiter) {
        waiter = std::move(node_->waiter);
        node_->waiter = nullptr;
        channel_->unlist_locked(node_.get());
      }
    }
    channel_->cv.notify_all();
    if (waiter) waiter(BroadcastWake::Closed);
  }

  // A new receiver of the same channel, starting at its current end.
  BroadcastReceiver resubscribe() const { return BroadcastReceiver(channel_); }

  // Messages this receiver lost because they were overwritten before it read them.
  std::uint64_t skipped() const {
    if (!channel_) return 0;
    std::lock_guard lock(channel_->mu);
    return node_->skipped;
  }
  // Messages waiting to be read (after skipping what was overwritten).
  std::uint64_t pending() const {
    if (!channel_) return 0;
    std::lock_guard lock(channel_->mu);
    if (node_->closed) return 0;
    return channel_->tail - std::max(node_->next, channel_->oldest_held());
  }

 private:
  friend class Broadcast<T>;
  explicit BroadcastReceiver(std::shared_ptr<Channel> channel)
      : channel_(std::move(channel)), node_(std::make_unique<typename Channel::Node>()) {
    if (!channel_) return;
    std::lock_guard lock(channel_->mu);
    node_->next = channel_->tail;
    ++channel_->receivers;
  }

  std::expected<T, BroadcastError> take_locked() {
    if (node_->closed) return std::unexpected(BroadcastError::Closed);
    const std::uint64_t oldest = channel_->oldest_held();
    if (node_->next < oldest) {
      node_->skipped += oldest - node_->next;
      node_->next = oldest;
    }
    if (node_->next == channel_->tail) {
      return std::unexpected(channel_->ended ? BroadcastError::Ended : BroadcastError::Empty);
    }
    auto& slot = channel_->slots[node_->next++ % channel_->slots.size()];
    if (--slot.unread == 0) {
      T value = std::move(*slot.value);
      slot.value.reset();
      return value;
    }
    return *slot.value;
  }

  std::shared_ptr<Channel> channel_;
  // Stable address: the channel's waiting list points at it.
  std::unique_ptr<typename Channel::Node> node_;
};

// The sending side, and the handle that keeps the channel open. Copies share the channel; it
// ends when the last copy is destroyed or when any copy calls `close`.
template <class T>
class Broadcast {
  using Channel = detail::BroadcastChannel<T>;

 public:
  explicit Broadcast(std::size_t capacity) : channel_(std::make_shared<Channel>(capacity)) {}
  Broadcast(const Broadcast& other) : channel_(other.channel_) {
    if (channel_) {
      std::lock_guard lock(channel_->mu);
      ++channel_->senders;
    }
  }
  Broadcast(Broadcast&&) noexcept = default;
  Broadcast& operator=(Broadcast other) noexcept {
    std::swap(channel_, other.channel_);
    return *this;
  }
  ~Broadcast() {
    if (!channel_) return;
    bool last = false;
    {
      std::lock_guard lock(channel_->mu);
      last = --channel_->senders == 0;
    }
    if (last) channel_->end();
  }

  // Sends to every current receiver without waiting; returns how many it reached. Zero means
  // the message was dropped: nobody subscribed, or the channel ended.
  std::size_t send(T value) {
    if (!channel_) return 0;
    std::optional<T> overwritten;
    std::vector<typename Channel::Waiter> woken;
    std::size_t reached = 0;
    bool wake_blocked = false;
    {
      std::lock_guard lock(channel_->mu);
      if (channel_->ended || channel_->receivers == 0) return 0;
      auto& slot = channel_->slots[channel_->tail % channel_->slots.size()];
      overwritten = std::move(slot.value);
      slot.value = std::move(value);
      slot.unread = reached = channel_->receivers;
      ++channel_->tail;
      woken = channel_->take_all_waiters_locked();
      // Receivers that only poll and register waiters (the common case) cost no notify.
      wake_blocked = channel_->blocked != 0;
    }
    if (wake_blocked) channel_->cv.notify_all();
    for (auto& w : woken) w(BroadcastWake::Ready);
    return reached;
  }

  // A receiver that gets every message sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(channel_); }

  // Ends the channel for every receiver (after what they have left to read), for all senders.
  void close() {
    if (channel_) channel_->end();
  }

  std::size_t receiver_count() const {
    if (!channel_) return 0;
    std::lock_guard lock(channel_->mu);
    return channel_->receivers;
  }
  std::size_t capacity() const { return channel_ ? channel_->slots.size() : 0; }

 private:
  std::shared_ptr<Channel> channel_;
};

}  // namespace tulv::util
