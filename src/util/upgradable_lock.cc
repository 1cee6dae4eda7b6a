/*
 * Builds shared, upgradable and exclusive locking from one mutex, a reader count, a slot state and
 * a pair of ticket counters. Taking the slot consumes a ticket, and `release_slot` frees the slot
 * and advances `serving_` together, so the two counters stay in step. Changing mode while holding
 * the slot touches neither counter. The guards keep a pointer that is null when they hold nothing,
 * and call the raw operations to match their mode.
 */
#include "util/upgradable_lock.h"

namespace tulv::util {

void UpgradableLock::lock_shared() {
  std::unique_lock lock(mu_);
  readers_cv_.wait(lock, [&] { return slot_ != Slot::Excluding && slot_ != Slot::Exclusive; });
  ++readers_;
}

bool UpgradableLock::try_lock_shared() {
  std::lock_guard lock(mu_);
  if (slot_ == Slot::Excluding || slot_ == Slot::Exclusive) return false;
  ++readers_;
  return true;
}

void UpgradableLock::unlock_shared() {
  bool last = false;
  {
    std::lock_guard lock(mu_);
    --readers_;
    // Only an excluding holder waits for readers to drain, and the slot has one holder, so a
    // single notify is enough.
    last = readers_ == 0 && slot_ == Slot::Excluding;
  }
  if (last) drain_cv_.notify_one();
}

void UpgradableLock::lock_upgradable() {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  slot_cv_.wait(lock, [&] { return serving_ == ticket && slot_ == Slot::Free; });
  slot_ = Slot::Upgradable;
}

bool UpgradableLock::try_lock_upgradable() {
  std::lock_guard lock(mu_);
  // A free slot may already be due to a ticket holder that has not woken yet; unequal counters
  // reveal it. On success a ticket is still taken, because the release will advance `serving_`.
  if (slot_ != Slot::Free || next_ticket_ != serving_) return false;
  ++next_ticket_;
  slot_ = Slot::Upgradable;
  return true;
}

void UpgradableLock::unlock_upgradable() { release_slot(); }

void UpgradableLock::lock() {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  slot_cv_.wait(lock, [&] { return serving_ == ticket && slot_ == Slot::Free; });
  exclude_readers(lock);
}

bool UpgradableLock::try_lock() {
  std::lock_guard lock(mu_);
  if (slot_ != Slot::Free || next_ticket_ != serving_ || readers_ != 0) return false;
  ++next_ticket_;
  slot_ = Slot::Exclusive;
  return true;
}

void UpgradableLock::unlock() { release_slot(); }

void UpgradableLock::upgrade() {
  std::unique_lock lock(mu_);
  // The caller must already hold the slot as upgradable; no ticket is drawn, since waiting for a
  // turn behind itself would never end.
  exclude_readers(lock);
}

bool UpgradableLock::try_upgrade() {
  std::lock_guard lock(mu_);
  if (readers_ != 0) return false;
  slot_ = Slot::Exclusive;
  return true;
}

void UpgradableLock::downgrade() {
  {
    std::lock_guard lock(mu_);
    slot_ = Slot::Upgradable;
  }
  readers_cv_.notify_all();
}

UpgradableLock::Snapshot UpgradableLock::snapshot() const {
  std::lock_guard lock(mu_);
  const bool held = slot_ != Slot::Free;
  return Snapshot{
      .readers = readers_,
      .upgradable_held = slot_ == Slot::Upgradable,
      .excluding = slot_ == Slot::Excluding || slot_ == Slot::Exclusive,
      .exclusive = slot_ == Slot::Exclusive,
      .queued = next_ticket_ - serving_ - (held ? 1 : 0),
  };
}

void UpgradableLock::exclude_readers(std::unique_lock<std::mutex>& lock) {
  // Set before waiting, so that new readers are refused and the count can only fall; the wait
  // gives up the mutex so that readers can leave.
  slot_ = Slot::Excluding;
  drain_cv_.wait(lock, [&] { return readers_ == 0; });
  slot_ = Slot::Exclusive;
}

void UpgradableLock::release_slot() {
  bool readers_waiting = false;
  {
    std::lock_guard lock(mu_);
    // Read before the slot is overwritten: readers are never held back by an upgradable holder, so
    // they need waking only after an excluding or exclusive one.
    readers_waiting = slot_ != Slot::Upgradable;
    slot_ = Slot::Free;
    ++serving_;
  }
  // Every ticket holder re-checks; only the one whose turn it is proceeds. The queue is short in
  // practice (writers of one repository), so waking all is cheaper than a waiter list.
  slot_cv_.notify_all();
  if (readers_waiting) readers_cv_.notify_all();
}

SharedGuard& SharedGuard::operator=(SharedGuard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void SharedGuard::release() {
  if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock_shared();
}

UpgradableGuard& UpgradableGuard::operator=(UpgradableGuard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
    upgraded_ = std::exchange(other.upgraded_, false);
  }
  return *this;
}

void UpgradableGuard::upgrade() {
  if (lock_ == nullptr || upgraded_) return;
  lock_->upgrade();
  upgraded_ = true;
}

bool UpgradableGuard::try_upgrade() {
  if (lock_ == nullptr) return false;
  if (!upgraded_) upgraded_ = lock_->try_upgrade();
  return upgraded_;
}

void UpgradableGuard::downgrade() {
  if (lock_ == nullptr || !upgraded_) return;
  lock_->downgrade();
  upgraded_ = false;
}

ExclusiveGuard UpgradableGuard::into_exclusive() && {
  upgrade();
  // Cleared so that this guard is left empty; if it held nothing, the result holds nothing either.
  upgraded_ = false;
  return ExclusiveGuard(std::exchange(lock_, nullptr));
}

void UpgradableGuard::release() {
  if (lock_ == nullptr) return;
  UpgradableLock* lock = std::exchange(lock_, nullptr);
  if (std::exchange(upgraded_, false)) {
    lock->unlock();
  } else {
    lock->unlock_upgradable();
  }
}

ExclusiveGuard& ExclusiveGuard::operator=(ExclusiveGuard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

UpgradableGuard ExclusiveGuard::downgrade() && {
  UpgradableLock* lock = std::exchange(lock_, nullptr);
  if (lock == nullptr) return UpgradableGuard();
  lock->downgrade();
  // The lock is already back in upgradable mode, so the new guard must start as not upgraded.
  return UpgradableGuard(lock, false);
}

void ExclusiveGuard::release() {
  if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock();
}

}  // namespace tulv::util
