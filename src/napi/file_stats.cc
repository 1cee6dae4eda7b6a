/*
 * Reduces an inode's attributes to the flags and numbers of `FileStats`, passing the modification
 * time through `epoch_millis`.
 */
#include "napi/file_stats.h"

#include <chrono>

namespace tulv::napi {

double epoch_millis(inode::WallTime time) {
  const auto since = time.time_since_epoch();
  if (since.count() < 0) return 0;
  // The time is not negative here, so the cast rounds down and the remainder stays below one
  // second: 1.5 s splits into 1 s and 500,000,000 ns, which gives 1500.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000;
}

FileStats file_stats(const inode::InodeAttr& attr) {
  FileStats stats;
  stats.is_file = attr.itype == inode::InodeKind::File;
  stats.is_directory = attr.itype == inode::InodeKind::Directory;
  stats.is_symbolic_link = attr.itype == inode::InodeKind::Symlink;
  stats.mode = attr.perm;
  stats.size = static_cast<double>(attr.size);
  stats.mtime = epoch_millis(attr.mtime);
  return stats;
}

}  // namespace tulv::napi
