/*
 * Claims a directory for one heap: it locks the directory with `flock`, where the file system can,
 * and only then empties it. `claim` goes through `lock_directory`, which creates the directory,
 * opens it, locks it and checks that the path still names the locked inode. A lock held elsewhere
 * sends `claim` once to the fallback directory. The resulting `HeapDir` owns the open descriptor,
 * and closing that descriptor gives up the lock.
 */
#include "storage/heap_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "util/log.h"

namespace tulv::storage {
namespace fs = std::filesystem;
namespace {

// A lock on a directory that another claimant removed between our open and our lock would
// guard nothing; such races are retried this many times before giving up.
constexpr int kClaimAttempts = 8;

IoError from_ec(const std::error_code& ec) { return IoError::os(ec.value()); }

// Makes `dir` an existing directory, replacing anything else of that name.
std::expected<void, IoError> ensure_directory(const fs::path& dir) {
  std::error_code ec;
  auto st = fs::status(dir, ec);
  if (!ec && fs::exists(st) && !fs::is_directory(st)) {
    fs::remove(dir, ec);
    if (ec) return std::unexpected(from_ec(ec));
  }
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(from_ec(ec));
  return {};
}

std::expected<void, IoError> empty_directory(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(from_ec(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    fs::remove_all(it->path(), ec);
    if (ec) return std::unexpected(from_ec(ec));
  }
  // A failed `increment` turns the iterator into the end iterator, so the loop stops as if
  // finished and the error shows only here.
  if (ec) return std::unexpected(from_ec(ec));
  return {};
}

constexpr const char* kHeapTarget = "tulvfs_core::ephemeral_heap";

// The locked descriptor (unlocked where the file system cannot lock), none when another holder
// has the lock, or an error.
std::expected<std::optional<int>, IoError> lock_directory(const fs::path& dir,
                                                          data::FlockFn flock_fn) {
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    if (auto made = ensure_directory(dir); !made) return std::unexpected(made.error());
    // A `flock` lock belongs to the open description, so a second claim within the same process is
    // refused too. `O_CLOEXEC` keeps a program started by exec from inheriting the descriptor and
    // holding the lock on.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(IoError::last_os());
    }
    int rc;
    do {
      rc = flock_fn(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int err = errno;
      if (data::flock_unsupported(err)) {
        TULV_WARN(kHeapTarget,
                  "file system cannot lock the heap directory; using it without a lock",
                  {"dir", dir.string()}, {"error", IoError::os(err).to_string()});
      } else {
        ::close(fd);
        // An empty optional rather than an error lets `claim` tell a busy directory from a
        // failure; only the busy one leads to the fallback.
        if (err == EWOULDBLOCK) return std::optional<int>();
        return std::unexpected(IoError::os(err));
      }
    }
    struct stat held {};
    struct stat named {};
    // Device and inode must both match. A directory removed and made again after the open has a
    // new inode, so this descriptor is closed and the next attempt opens the new one.
    if (::fstat(fd, &held) == 0 && ::stat(dir.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return std::optional<int>(fd);
    }
    ::close(fd);
  }
  return std::unexpected(IoError::os(EAGAIN));
}

}  // namespace

std::expected<HeapDir, IoError> HeapDir::claim(const fs::path& dir, const HeapDirFallback& fallback,
                                               data::FlockFn flock_fn) {
  if (flock_fn == nullptr) flock_fn = ::flock;
  fs::path chosen = dir;
  auto locked = lock_directory(chosen, flock_fn);
  if (!locked) return std::unexpected(locked.error());
  if (!locked->has_value()) {
    if (!fallback) return std::unexpected(IoError::os(EWOULDBLOCK));
    chosen = fallback();
    TULV_WARN(kHeapTarget,
              "heap directory is held by another instance; using a fresh temporary directory",
              {"dir", dir.string()}, {"fallback", chosen.string()});
    locked = lock_directory(chosen, flock_fn);
    if (!locked) return std::unexpected(locked.error());
    if (!locked->has_value()) return std::unexpected(IoError::os(EWOULDBLOCK));
  }
  // The object takes the descriptor before the emptying, so a failure there closes it on return
  // and frees the lock.
  HeapDir claimed(chosen, **locked);
  if (auto emptied = empty_directory(chosen); !emptied) return std::unexpected(emptied.error());
  return claimed;
}

HeapDir::HeapDir(HeapDir&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

HeapDir& HeapDir::operator=(HeapDir&& other) noexcept {
  if (this != &other) {
    // Gives up the lock this object held before taking over the other's.
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

HeapDir::~HeapDir() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tulv::storage
