#pragma once

// Exclusive use of a heap's directory between processes and instances. A heap wipes its
// directory when it opens and deletes it when it ends; two instances pointed at the same
// disk-cache path would otherwise destroy each other's chunk files under live mappings. The
// claim holds a `flock` on the directory itself for the heap's whole life, and the directory is
// emptied in place rather than removed so the locked inode stays the one the path names.
//
// On a file system without lock support (flock fails with ENOLCK, ENOSYS or EOPNOTSUPP) the
// directory is claimed unlocked after a warning; only the guard against a second user is lost.
//
// Lifetime: the lock is released when the `HeapDir` is destroyed (its descriptor closes).
// Not shared between threads.

#include <expected>
#include <filesystem>
#include <functional>

#include "data/cache/dir_lock.h"
#include "storage/io_error.h"

namespace tulv::storage {

// Chooses another directory when the preferred one is held by someone else.
using HeapDirFallback = std::function<std::filesystem::path()>;

class HeapDir {
 public:
  // Creates `dir` (and missing parents) when absent, locks it and empties it. When another
  // holder has it locked, logs a warning and claims `fallback()` instead; without a fallback
  // that is an error ("Resource temporarily unavailable"). `flock_fn` replaces `flock` in tests.
  static std::expected<HeapDir, IoError> claim(const std::filesystem::path& dir,
                                               const HeapDirFallback& fallback,
                                               data::FlockFn flock_fn = nullptr);

  HeapDir(HeapDir&& other) noexcept;
  HeapDir& operator=(HeapDir&& other) noexcept;
  HeapDir(const HeapDir&) = delete;
  HeapDir& operator=(const HeapDir&) = delete;
  ~HeapDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  HeapDir(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  int fd_ = -1;  // open on the directory, holding the lock
};

}  // namespace tulv::storage
