/*
 * Looks up and records root trees in a fixed ring, walking backwards from the newest slot under
 * the mutex.
 */
#include "data/commit_roots.h"

namespace tulv::data {

std::optional<client::TreeId> CommitRoots::find(const client::CommitId& commit) const {
  std::lock_guard lock(mu_);
  std::size_t slot = newest_;
  for (std::size_t seen = 0; seen < size_; ++seen) {
    if (entries_[slot].commit == commit) return entries_[slot].tree;
    slot = slot == 0 ? kCapacity - 1 : slot - 1;
  }
  return std::nullopt;
}

void CommitRoots::remember(const client::CommitId& commit, const client::TreeId& tree) {
  std::lock_guard lock(mu_);
  std::size_t slot = newest_;
  for (std::size_t seen = 0; seen < size_; ++seen) {
    if (entries_[slot].commit == commit) return;
    slot = slot == 0 ? kCapacity - 1 : slot - 1;
  }
  // The first entry takes slot 0 without advancing. Later ones move on, wrapping from 15 to 0, so
  // a full ring overwrites its oldest entry.
  if (size_ > 0) newest_ = (newest_ + 1) % kCapacity;
  entries_[newest_] = Entry{commit, tree};
  if (size_ < kCapacity) ++size_;
}

std::size_t CommitRoots::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

}  // namespace tulv::data
