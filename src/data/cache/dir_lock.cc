/*
 * Guards a cache directory with an exclusive, non-blocking flock on a file inside it, held for as
 * long as the descriptor stays open. Acquiring yields a lock owning the descriptor, an empty
 * optional when the lock is held elsewhere, or a lock with descriptor -1 when the file system
 * cannot lock.
 */
#include "data/cache/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "util/log.h"

namespace tulv::data {
namespace {
constexpr const char* kTarget = "tulvfs_core::tulv_data::cache";
}  // namespace

bool flock_unsupported(int err) { return err == ENOLCK || err == ENOSYS || err == EOPNOTSUPP; }

std::expected<std::optional<DirLock>, CacheError> DirLock::try_acquire(
    const std::filesystem::path& dir, FlockFn flock_fn) {
  if (flock_fn == nullptr) flock_fn = ::flock;
  auto path = dir / kFileName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(CacheError::io("open " + path.string(), errno));
  int rc;
  // A signal can interrupt the call, which says nothing about the lock, so it is retried.
  do {
    rc = flock_fn(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<DirLock>();
    if (flock_unsupported(err)) {
      TULV_WARN(kTarget, "file system cannot lock the cache directory; using it without a lock",
                {"path", path.string()}, {"error", std::string(std::strerror(err))});
      return std::optional<DirLock>(DirLock(-1));
    }
    return std::unexpected(CacheError::io("flock " + path.string(), err));
  }
  return std::optional<DirLock>(DirLock(fd));
}

DirLock& DirLock::operator=(DirLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so its destructor does not close the descriptor now owned here.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DirLock::~DirLock() {
  // Closing the last descriptor of the open file description releases the flock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tulv::data
