#pragma once

// An exclusive advisory lock (`flock`) on a cache directory, held through a "LOCK" file inside
// it, so that two caches (two instances in one process, or two processes) never share one
// directory. flock locks belong to the open file description, so a second open in the same
// process conflicts as well. The lock lasts as long as the object; moving it moves the lock.
//
// On a file system without lock support (flock fails with ENOLCK, ENOSYS or EOPNOTSUPP) the
// directory is used unlocked after a warning: a cache there still works, it only loses the
// guard against a second user of the same directory.

#include <expected>
#include <filesystem>
#include <optional>
#include <utility>

#include "data/cache/cache_error.h"

namespace tulv::data {

// `flock` or a stand-in with its contract (0, or -1 with errno set).
using FlockFn = int (*)(int fd, int operation);

// Whether a flock error means the file system cannot lock at all (as opposed to a failure).
bool flock_unsupported(int err);

class DirLock {
 public:
  // The lock, none when another holder has it, or the error that kept the lock file from
  // opening. Does not wait. `flock_fn` replaces `flock` in tests.
  static std::expected<std::optional<DirLock>, CacheError> try_acquire(
      const std::filesystem::path& dir, FlockFn flock_fn = nullptr);

  DirLock(DirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirLock& operator=(DirLock&& other) noexcept;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  ~DirLock();

  // False when the file system could not lock and the directory is used without the lock.
  bool held() const { return fd_ >= 0; }

  static constexpr const char* kFileName = "LOCK";

 private:
  explicit DirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tulv::data
