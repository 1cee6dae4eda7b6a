#pragma once

// The path layer's hook for inodes the inode layer drops from its tree. Installed at
// construction and kept for the file system's life. Calls arrive with no inode-layer lock held,
// on any thread; they cannot fail.

#include <cstdint>
#include <string_view>

namespace tulv::inode {

class KernelCacheInvalidator {
 public:
  virtual ~KernelCacheInvalidator() = default;
  // Forget what is cached of one directory entry.
  virtual void invalidate_entry(std::uint64_t parent, std::string_view name) = 0;
  // Forget an inode: the path layer drops the reference it pinned there, which may evict it.
  virtual void invalidate_inode(std::uint64_t ino) = 0;
};

}  // namespace tulv::inode
