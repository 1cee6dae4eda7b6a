/*
 * Grants counted permits in arrival order. A caller that cannot be served at once queues a record
 * on its own stack; whoever returns permits, or leaves the queue early, runs `grant_locked`, which
 * deducts the count on the waiter's behalf. The woken waiter only wraps that count in a `Permit`,
 * whose release feeds `give_back` again.
 */
#include "util/semaphore.h"

namespace tulv::util {

bool Semaphore::State::grant_locked() {
  bool any = false;
  // Stops at the first waiter that does not fit: with 3 free and requests for 2, 2 and 1 queued,
  // only the first is granted and 1 stays free.
  while (!queue.empty() && queue.front()->count <= available) {
    available -= queue.front()->count;
    queue.front()->granted = true;
    queue.pop_front();
    any = true;
  }
  return any;
}

void Semaphore::State::give_back(std::size_t count) {
  bool wake = false;
  {
    std::lock_guard lock(mu);
    available += count;
    wake = grant_locked();
  }
  if (wake) cv.notify_all();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) {
  state_->available = permits;
}

Semaphore::Permit Semaphore::acquire(std::size_t count) {
  // A token without a stop state cannot end the wait, so the optional holds a permit here.
  return *acquire(count, std::stop_token{});
}

std::optional<Semaphore::Permit> Semaphore::acquire(std::size_t count,
                                                    const std::stop_token& stop) {
  std::unique_lock lock(state_->mu);
  if (state_->queue.empty() && state_->available >= count) {
    state_->available -= count;
    return Permit(state_, count);
  }
  Waiter me{count};
  auto pos = state_->queue.insert(state_->queue.end(), &me);
  // The wait returns the predicate's final value, so a grant that races with the stop still yields
  // a permit.
  if (state_->cv.wait(lock, stop, [&] { return me.granted; })) return Permit(state_, count);
  // Stopped before the grant: leave the queue; those behind may now fit.
  state_->queue.erase(pos);
  const bool wake = state_->grant_locked();
  lock.unlock();
  if (wake) state_->cv.notify_all();
  return std::nullopt;
}

std::optional<Semaphore::Permit> Semaphore::try_acquire(std::size_t count) {
  std::lock_guard lock(state_->mu);
  if (!state_->queue.empty() || state_->available < count) return std::nullopt;
  state_->available -= count;
  return Permit(state_, count);
}

void Semaphore::add_permits(std::size_t count) { state_->give_back(count); }

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mu);
  return state_->available;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void Semaphore::Permit::release() {
  if (!state_) return;
  auto state = std::move(state_);
  state_.reset();
  if (std::size_t n = std::exchange(count_, 0); n != 0) state->give_back(n);
}

}  // namespace tulv::util
