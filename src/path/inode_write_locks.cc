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
  return Guard(this, ino, entry);
}

std::optional<InodeWriteLocks::Guard> InodeWriteLocks::try_lock(inode::Ino ino) {
  std::unique_lock map_lock(mu_, std::try_to_lock);
  if (!map_lock.owns_lock()) return std::nullopt;
  auto [it, made] = entries_.try_emplace(ino);
  if (!made) return std::nullopt;
  it->second = std::make_unique<Entry>();
  it->second->users = 1;
  // A new entry's mutex is free: nobody else can have found it yet.
  it->second->mu.lock();
  return Guard(this, ino, it->second.get());
}

std::size_t InodeWriteLocks::active() const {
  std::lock_guard map_lock(mu_);
  return entries_.size();
}

std::size_t InodeWriteLocks::users(inode::Ino ino) const {
  std::lock_guard map_lock(mu_);
  auto it = entries_.find(ino);
  return it == entries_.end() ? 0 : it->second->users;
}

void InodeWriteLocks::release(inode::Ino ino, Entry* entry) {
  entry->mu.unlock();
  std::lock_guard map_lock(mu_);
  if (--entry->users == 0) entries_.erase(ino);
}

InodeWriteLocks::Guard::~Guard() {
  if (locks_ != nullptr) locks_->release(ino_, entry_);
}

}  // namespace tulv::path
