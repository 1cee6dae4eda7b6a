#pragma once

// A one-shot channel: one value, sent once, received once. The receiver learns when the sender
// went away without sending, so a result that will never come is an answer, not a hang.
//
//   auto [tx, rx] = oneshot<int>();
//   pool.spawn([tx = std::move(tx)]() mutable { tx.send(42); });
//   std::expected<int, OneshotError> v = rx.recv();
//
// Receiving without parking a thread: `try_recv`, plus `on_ready`, a callback run exactly once
// when a value arrives or the sender goes away (at once when that already happened).
//
// Thread-safety: the two ends may be used and dropped on different threads at the same time;
// each end itself is used by one thread at a time. The value is moved, never copied.
// Lifetime: the ends share their state; either may outlive the other.

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace tulv::util {

enum class OneshotError {
  Empty,          // try_recv only: nothing yet, the sender may still send
  SenderDropped,  // the sender went away without sending, or the value was already taken
  Stopped,        // recv(stop): the stop was requested first
};

const char* to_string(OneshotError error);

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<T> value;                    // guarded by mu
  bool sender_done{false};                   // guarded by mu; sent or dropped
  bool receiver_gone{false};                 // guarded by mu
  std::move_only_function<void()> on_ready;  // guarded by mu; run outside mu

  // Marks the sender finished (with `v` when given) and wakes the receiver. Returns false, and
  // drops `v` after unlocking, when the receiver is gone.
  bool finish(std::optional<T> v) {
    std::move_only_function<void()> callback;
    bool delivered = false;
    {
      std::lock_guard lock(mu);
      if (sender_done) return false;
      sender_done = true;
      if (!receiver_gone && v) {
        value = std::move(v);
        delivered = true;
      }
      callback = std::move(on_ready);
    }
    cv.notify_all();
    if (callback) callback();
    return delivered;
  }
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Hands the value over. False when the receiver is gone (the value is dropped) or when this
  // sender already sent. Runs the receiver's `on_ready` callback on this thread.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    return state->finish(std::optional<T>(std::move(value)));
  }

  // True once the receiver is gone: whatever is sent now is dropped.
  bool receiver_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  void drop() {
    if (state_) std::exchange(state_, nullptr)->finish(std::nullopt);
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value if it has arrived; Empty while the sender may still send; SenderDropped otherwise.
  std::expected<T, OneshotError> try_recv() {
    if (!state_) return std::unexpected(OneshotError::SenderDropped);
    std::lock_guard lock(state_->mu);
    return take_locked();
  }

  // Blocks until the value arrives or the sender goes away.
  std::expected<T, OneshotError> recv() { return recv(std::stop_token{}); }

  // As `recv`, but returns Stopped when `stop` is requested first.
  std::expected<T, OneshotError> recv(const std::stop_token& stop) {
    if (!state_) return std::unexpected(OneshotError::SenderDropped);
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait(lock, stop, [&] { return state_->sender_done; })) {
      return std::unexpected(OneshotError::Stopped);
    }
    return take_locked();
  }

  // Blocks until `recv` would not block; false when `stop` came first.
  bool wait(const std::stop_token& stop = {}) const {
    if (!state_) return true;
    std::unique_lock lock(state_->mu);
    return state_->cv.wait(lock, stop, [&] { return state_->sender_done; });
  }

  // True when `recv` would not block.
  bool ready() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->sender_done;
  }

  // Runs `callback` exactly once, when the value arrives or the sender goes away: on the
  // sender's thread, or at once on this thread when that already happened. The callback runs
  // with no lock held and may call `try_recv`; it must not throw, and must not assume this
  // receiver still exists unless it owns it. A second registration replaces a pending first one,
  // which is then dropped without being run.
  void on_ready(std::move_only_function<void()> callback) {
    if (!state_) {
      callback();
      return;
    }
    std::move_only_function<void()> replaced;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->sender_done) {
        replaced = std::exchange(state_->on_ready, std::move(callback));
        return;
      }
    }
    callback();
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  std::expected<T, OneshotError> take_locked() {
    if (state_->value) {
      T v = std::move(*state_->value);
      state_->value.reset();
      return v;
    }
    if (!state_->sender_done) return std::unexpected(OneshotError::Empty);
    return std::unexpected(OneshotError::SenderDropped);
  }

  void drop() {
    if (!state_) return;
    auto state = std::exchange(state_, nullptr);
    std::optional<T> unread;
    std::move_only_function<void()> callback;
    {
      std::lock_guard lock(state->mu);
      state->receiver_gone = true;
      unread = std::move(state->value);
      state->value.reset();
      callback = std::move(state->on_ready);
    }
    // `unread` and `callback` are destroyed here, after the lock is released.
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace tulv::util
