#pragma once

// A reader-writer lock with a third, upgradable mode, for state that many read and one writer at
// a time changes in two steps: look (alongside readers), then change (alone). It guards, for
// instance, a repository's write state: the write handle holds the upgradable mode for a whole
// write and upgrades only for the moment it swaps the state.
//
// Rules:
// - Shared holders coexist with each other and with one upgradable holder.
// - Upgradable and exclusive are one slot: one holder at a time, granted first come, first
//   served (a ticket queue), so a stream of writers cannot starve an earlier one.
// - New readers are held back only while the slot's holder is upgrading or exclusive (that is,
//   from the moment it asks to exclude readers until it downgrades or unlocks); a holder that
//   merely waits for its turn in the queue does not block readers.
// - `upgrade` waits for the current readers to leave; `downgrade` returns to upgradable without
//   releasing the slot, so no other writer can slip in between.
//
// Thread-safety: all members may be called from any thread. Ownership is not tied to a thread:
// a guard may be moved to, and released on, another thread (tasks hop threads on the pool).
// Not recursive: a holder that asks again, in any mode, can deadlock. Never take the lock in one
// mode while holding it in another; use the guard's `upgrade`/`downgrade` instead.
// Lifetime: the lock must outlive every guard on it.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace tulv::util {

class UpgradableLock {
 public:
  UpgradableLock() = default;
  UpgradableLock(const UpgradableLock&) = delete;
  UpgradableLock& operator=(const UpgradableLock&) = delete;

  // Raw operations; prefer the guards below.
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

  void lock_upgradable();
  // Succeeds only when the slot is free and nobody queues for it.
  bool try_lock_upgradable();
  void unlock_upgradable();

  void lock();
  // Succeeds only when the slot is free, nobody queues for it and no reader holds the lock.
  bool try_lock();
  void unlock();

  // Upgradable -> exclusive; waits for the readers present to leave.
  void upgrade();
  // Upgradable -> exclusive only if no reader holds the lock; otherwise stays upgradable.
  bool try_upgrade();
  // Exclusive -> upgradable, atomically; readers may enter again.
  void downgrade();

  // For tests and diagnostics: a consistent snapshot of the state.
  struct Snapshot {
    std::uint32_t readers;
    bool upgradable_held;
    bool excluding;  // the holder is upgrading or exclusive: new readers wait
    bool exclusive;
    std::uint64_t queued;  // tickets taken and not yet served, the holder's excluded
  };
  Snapshot snapshot() const;

 private:
  enum class Slot {
    Free,
    Upgradable,
    Excluding,  // holder waits for the readers present to leave
    Exclusive,
  };

  // Waits, with `lock` held, until readers are gone, then makes the slot exclusive.
  void exclude_readers(std::unique_lock<std::mutex>& lock);
  void release_slot();

  mutable std::mutex mu_;
  std::condition_variable readers_cv_;  // shared waiters: the slot stopped excluding
  std::condition_variable slot_cv_;     // ticket holders: the slot was released
  std::condition_variable drain_cv_;    // the excluding holder: the last reader left
  std::uint32_t readers_{0};            // guarded by mu_
  Slot slot_{Slot::Free};               // guarded by mu_
  std::uint64_t next_ticket_{0};        // guarded by mu_
  std::uint64_t serving_{0};  // guarded by mu_; the ticket that owns (or may take) the slot
};

// RAII holders. Move-only; a moved-from guard releases nothing.

class SharedGuard {
 public:
  explicit SharedGuard(UpgradableLock& lock) : lock_(&lock) { lock.lock_shared(); }
  static SharedGuard try_lock(UpgradableLock& lock) {
    return lock.try_lock_shared() ? SharedGuard(&lock) : SharedGuard(nullptr);
  }
  SharedGuard(SharedGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  SharedGuard& operator=(SharedGuard&& other) noexcept;
  ~SharedGuard() { release(); }

  bool owns_lock() const { return lock_ != nullptr; }
  explicit operator bool() const { return owns_lock(); }
  void release();

 private:
  explicit SharedGuard(UpgradableLock* lock) : lock_(lock) {}
  UpgradableLock* lock_;
};

class ExclusiveGuard;

// Holds the upgradable mode, and the exclusive mode between `upgrade` and `downgrade`.
class UpgradableGuard {
 public:
  explicit UpgradableGuard(UpgradableLock& lock) : lock_(&lock) { lock.lock_upgradable(); }
  static UpgradableGuard try_lock(UpgradableLock& lock) {
    return lock.try_lock_upgradable() ? UpgradableGuard(&lock, false) : UpgradableGuard();
  }
  UpgradableGuard(UpgradableGuard&& other) noexcept
      : lock_(std::exchange(other.lock_, nullptr)),
        upgraded_(std::exchange(other.upgraded_, false)) {}
  UpgradableGuard& operator=(UpgradableGuard&& other) noexcept;
  ~UpgradableGuard() { release(); }

  bool owns_lock() const { return lock_ != nullptr; }
  explicit operator bool() const { return owns_lock(); }
  bool upgraded() const { return upgraded_; }

  // Exclusive until `downgrade` or release; waits for the readers present to leave.
  // No effect when already upgraded or when the guard holds nothing.
  void upgrade();
  bool try_upgrade();
  void downgrade();
  // Turns this guard into an exclusive guard (upgrading first when needed).
  ExclusiveGuard into_exclusive() &&;
  void release();

 private:
  friend class ExclusiveGuard;
  UpgradableGuard() : lock_(nullptr) {}
  UpgradableGuard(UpgradableLock* lock, bool upgraded) : lock_(lock), upgraded_(upgraded) {}
  UpgradableLock* lock_;
  bool upgraded_{false};
};

class ExclusiveGuard {
 public:
  explicit ExclusiveGuard(UpgradableLock& lock) : lock_(&lock) { lock.lock(); }
  static ExclusiveGuard try_lock(UpgradableLock& lock) {
    return lock.try_lock() ? ExclusiveGuard(&lock) : ExclusiveGuard(nullptr);
  }
  ExclusiveGuard(ExclusiveGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  ExclusiveGuard& operator=(ExclusiveGuard&& other) noexcept;
  ~ExclusiveGuard() { release(); }

  bool owns_lock() const { return lock_ != nullptr; }
  explicit operator bool() const { return owns_lock(); }
  // Back to upgradable without letting another writer in.
  UpgradableGuard downgrade() &&;
  void release();

 private:
  friend class UpgradableGuard;
  explicit ExclusiveGuard(UpgradableLock* lock) : lock_(lock) {}
  UpgradableLock* lock_;
};

}  // namespace tulv::util
