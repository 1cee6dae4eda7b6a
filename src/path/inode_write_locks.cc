#include "path/inode_write_locks.h"

namespace tulv::path {

InodeWriteLocks::Guard InodeWriteLocks::lock(inode::Ino ino) {
  Entry* entry = nullptr;
  {
    std::lock_guard map_lock(mu_);
    auto& slot = entries_[ino];
    if (!slot) slot = std::make_unique<Entry>();
    ++slot->users;
    entry = slot.get();
  }
  // The entry stays while `users` counts us, so it can be waited on outside the map's lock.
  entry->mu.lock();
  return Guard(this, ino, entry, true);
}

std::optional<InodeWriteLocks::Guard> InodeWriteLocks::try_lock(inode::Ino ino) {
  std::unique_lock map_lock(mu_, std::try_to_lock);
  if (!map_lock.owns_lock()) return std::nullopt;
  auto [it, made] = entries_.try_emplace(ino);
  if (made) {
    it->second = std::make_unique<Entry>();
  } else if (it->second->users.load(std::memory_order_acquire) != 0) {
    return std::nullopt;
  }
  // An entry nobody counts has a free mutex, and nobody else can count it while the map's lock
  // is held here.
  it->second->users.store(1, std::memory_order_relaxed);
  it->second->mu.lock();
  return Guard(this, ino, it->second.get(), false);
}

std::size_t InodeWriteLocks::active() const {
  std::lock_guard map_lock(mu_);
  std::size_t n = 0;
  for (const auto& [ino, entry] : entries_) n += entry->users.load(std::memory_order_acquire) != 0;
  return n;
}

std::size_t InodeWriteLocks::users(inode::Ino ino) const {
  std::lock_guard map_lock(mu_);
  auto it = entries_.find(ino);
  return it == entries_.end() ? 0 : it->second->users.load(std::memory_order_acquire);
}

void InodeWriteLocks::release(inode::Ino ino, Entry* entry, bool may_wait) {
  entry->mu.unlock();
  if (entry->users.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // From here `entry` may be gone: another caller may have counted it, let it go and erased it.
  // It is found again by its number, and erased only while nobody counts it.
  std::unique_lock map_lock(mu_, std::defer_lock);
  if (may_wait) {
    map_lock.lock();
  } else if (!map_lock.try_lock()) {
    return;
  }
  auto it = entries_.find(ino);
  if (it != entries_.end() && it->second->users.load(std::memory_order_acquire) == 0) {
    entries_.erase(it);
  }
}

InodeWriteLocks::Guard::~Guard() {
  if (locks_ != nullptr) locks_->release(ino_, entry_, may_wait_);
}

}  // namespace tulv::path
