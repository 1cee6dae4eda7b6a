#pragma once

// A counting semaphore whose permits are values: a `Permit` gives its count back when dropped,
// so a task that ends early (an error, a stop) can never leak one. Bounds concurrent work, such
// as the prefetcher's loads.
//
// Waiters are served first come, first served: a large request at the head of the queue is not
// overtaken by smaller ones behind it, and `try_acquire` does not jump a queue that is waiting.
//
// Thread-safety: all members may be called from any thread; a permit may be dropped on any
// thread. Lifetime: permits share the semaphore's state, so they may outlive the `Semaphore`.
// A request for more permits than will ever be available waits until stopped.

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace tulv::util {

class Semaphore {
  struct State;

 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept
        : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }

    std::size_t count() const { return count_; }
    // Gives the permits back now.
    void release();
    // Keeps the permits out of the semaphore for good.
    void forget() {
      state_.reset();
      count_ = 0;
    }

   private:
    friend class Semaphore;
    Permit(std::shared_ptr<State> state, std::size_t count)
        : state_(std::move(state)), count_(count) {}
    std::shared_ptr<State> state_;
    std::size_t count_;
  };

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Blocks until `count` permits are granted.
  Permit acquire(std::size_t count = 1);
  // As `acquire`; nullopt when `stop` is requested before the permits are granted (nothing is
  // taken then). Free permits are granted even to a stopped caller.
  std::optional<Permit> acquire(std::size_t count, const std::stop_token& stop);
  // Takes `count` permits only if they are free now and nobody queues ahead.
  std::optional<Permit> try_acquire(std::size_t count = 1);

  void add_permits(std::size_t count);
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::size_t count;
    bool granted = false;
  };
  struct State {
    mutable std::mutex mu;
    std::condition_variable_any cv;  // a waiter was granted
    std::size_t available;           // guarded by mu
    std::list<Waiter*> queue;        // guarded by mu; oldest first

    // Hands free permits to the head of the queue for as long as they suffice. Returns whether
    // anyone was granted. Requires mu.
    bool grant_locked();
    void give_back(std::size_t count);
  };

  std::shared_ptr<State> state_;
};

}  // namespace tulv::util
