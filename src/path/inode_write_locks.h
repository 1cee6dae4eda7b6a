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
    std::size_t users = 0;  // guarded by InodeWriteLocks::mu_
  };

 public:
  // Holds the lock of one inode until it is destroyed. Move-only.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : locks_(std::exchange(other.locks_, nullptr)), ino_(other.ino_), entry_(other.entry_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard();
    // Lets go before the end of the scope; the destructor then does nothing.
    void unlock() {
      if (locks_ != nullptr) std::exchange(locks_, nullptr)->release(ino_, entry_);
    }

   private:
    friend class InodeWriteLocks;
    Guard(InodeWriteLocks* locks, inode::Ino ino, Entry* entry)
        : locks_(locks), ino_(ino), entry_(entry) {}
    InodeWriteLocks* locks_;
    inode::Ino ino_;
    Entry* entry_;
  };

  // Blocks until the inode's lock is free.
  Guard lock(inode::Ino ino);

  // The inode's lock when nobody holds or waits for it and the map's lock is free now; none
  // otherwise. Never waits to take it (letting it go takes the map's lock for one step).
  std::optional<Guard> try_lock(inode::Ino ino);

  // How many inodes have a holder or a waiter.
  std::size_t active() const;
  // How many callers hold or wait for the inode's lock.
  std::size_t users(inode::Ino ino) const;

 private:
  void release(inode::Ino ino, Entry* entry);

  mutable std::mutex mu_;
  std::unordered_map<inode::Ino, std::unique_ptr<Entry>> entries_;  // guarded by mu_
};

}  // namespace tulv::path
