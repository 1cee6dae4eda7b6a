#pragma once

// `FileStats`, what `stat` and `lstat` resolve with, and how it is read from an inode's
// attributes. Pure; any thread.

#include <cstdint>

#include "inode/inode_record.h"

namespace tulv::napi {

// Exactly one of the three kinds is true.
struct FileStats {
  bool is_file = false;
  bool is_directory = false;
  bool is_symbolic_link = false;
  std::uint32_t mode = 0;  // permission bits only
  double size = 0;         // the nearest double to the byte size
  double mtime = 0;        // milliseconds since the Unix epoch; 0 before it

  friend bool operator==(const FileStats&, const FileStats&) = default;
};

// (whole seconds + nanoseconds / 1e9) * 1000 of the time's distance from the epoch, in double
// precision; 0 for a time before the epoch.
double epoch_millis(inode::WallTime time);

// From the attributes `getattr` returns; the modification time is the second of their two times.
FileStats file_stats(const inode::InodeAttr& attr);

}  // namespace tulv::napi
