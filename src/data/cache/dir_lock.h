#pragma once

// An exclusive advisory lock (`flock`) on a cache directory, held through a "LOCK" file inside
// it, so that two caches (two instances in one process, or two processes) never share one
// directory. flock locks belong to the open file description, so a second open in the same
// process conflicts as well. The lock lasts as long as the object; moving it moves the lock.

#include <expected>
#include <filesystem>
#include <optional>

#include "data/cache/cache_error.h"

namespace tulv::data {

class DirLock {
 public:
  // The lock, none when another holder has it, or the error that kept the lock file from
  // opening. Does not wait.
  static std::expected<std::optional<DirLock>, CacheError> try_acquire(
      const std::filesystem::path& dir);

  DirLock(DirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirLock& operator=(DirLock&& other) noexcept;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  ~DirLock();

  static constexpr const char* kFileName = "LOCK";

 private:
  explicit DirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tulv::data
