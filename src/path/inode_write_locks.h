#pragma once

// `InodeWriteLocks`: one mutex per file inode, held by the path layer around the steps of one
// whole-file write, append or read, so that two appends never pick the same offset, a read never
// sees the gap between a write's truncation and its bytes, and one write's steps never
// interleave with another's.
//
// Lock order: an inode's write lock comes before every lock of `TulvLL`, the write buffer, the
// ephemeral store and a repository's write access; a thread holds at most one of these write
// locks at a time, and never while it waits for an event, a realtime update or another task.
//
// Thread-safety: every member may be called from any thread. An entry exists while someone holds
// or waits for its lock.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "inode/inode_record.h"

namespace tulv::path {

class InodeWriteLocks {
 private:
  struct Entry {
    std::mutex mu;
    // Raised under InodeWriteLocks::mu_; lowered without it. An entry at 0 may stay in the map
    // until the next caller that takes the map's lock finds it.
    std::atomic<std::size_t> users = 0;
  };

 public:
  // Holds the lock of one inode until it is destroyed. Move-only.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : locks_(std::exchange(other.locks_, nullptr)),
          ino_(other.ino_),
          entry_(other.entry_),
          may_wait_(other.may_wait_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard();
    // Lets go before the end of the scope; the destructor then does nothing.
    void unlock() {
      if (locks_ != nullptr) std::exchange(locks_, nullptr)->release(ino_, entry_, may_wait_);
    }

   private:
    friend class InodeWriteLocks;
    Guard(InodeWriteLocks* locks, inode::Ino ino, Entry* entry, bool may_wait)
        : locks_(locks), ino_(ino), entry_(entry), may_wait_(may_wait) {}
    InodeWriteLocks* locks_;
    inode::Ino ino_;
    Entry* entry_;
    bool may_wait_;
  };

  // Blocks until the inode's lock is free.
  Guard lock(inode::Ino ino);

  // The inode's lock when nobody holds or waits for it and the map's lock is free now; none
  // otherwise. Never waits, neither to take it nor to let it go: its release only tries the
  // map's lock, and leaves the emptied entry to a later caller when that lock is busy.
  std::optional<Guard> try_lock(inode::Ino ino);

  // How many inodes have a holder or a waiter.
  std::size_t active() const;
  // How many callers hold or wait for the inode's lock.
  std::size_t users(inode::Ino ino) const;

 private:
  void release(inode::Ino ino, Entry* entry, bool may_wait);

  mutable std::mutex mu_;
  std::unordered_map<inode::Ino, std::unique_ptr<Entry>> entries_;  // guarded by mu_
};

}  // namespace tulv::path
