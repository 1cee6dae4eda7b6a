#pragma once

// `PinnedDirs`: one counted reference on every directory that path resolution looked a name up
// in, so that the inode layer keeps those directories (and their inode numbers) loaded between
// calls. No limit and no expiry: a pin leaves only when the inode layer reports the directory
// gone through `PinHook`, the invalidation hook the path layer installs in `TulvLL`.
//
// Thread-safety: every member may be called from any thread; pinning and unpinning one inode are
// atomic. References are released outside the map's locks.
//
// Lifetime: shared by `TulvFs` and the hook inside `TulvLL`; the last of the two to go releases
// the pins still held, which does nothing once `TulvLL` itself is gone.

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "inode/inode_ref.h"
#include "inode/kernel_cache_invalidator.h"
#include "util/concurrent_map.h"

namespace tulv::path {

class PinnedDirs {
 public:
  // Keeps `ref` unless its inode is pinned already; then `ref` is released at once, so a
  // directory holds one pin however often it is walked through. Whether `ref` was kept.
  bool pin(inode::InodeRef ref);
  // Releases the pin of `ino`; whether there was one.
  bool unpin(inode::Ino ino);

  bool contains(inode::Ino ino) const { return pins_.contains(ino); }
  std::size_t size() const { return pins_.size(); }
  std::vector<inode::Ino> inodes() const { return pins_.keys(); }

 private:
  // Shared pointers because the map hands out copies; the reference is released when the last
  // copy goes, which is never under a shard lock.
  util::ConcurrentMap<inode::Ino, std::shared_ptr<inode::InodeRef>> pins_;
};

// The path layer's `KernelCacheInvalidator`: a dropped inode loses its pin, which may let the
// inode layer evict a directory it detached. Names mean nothing here: the path layer caches no
// directory entries.
class PinHook final : public inode::KernelCacheInvalidator {
 public:
  explicit PinHook(std::shared_ptr<PinnedDirs> pinned) : pinned_(std::move(pinned)) {}

  void invalidate_entry(std::uint64_t /*parent*/, std::string_view /*name*/) override {}
  void invalidate_inode(std::uint64_t ino) override { pinned_->unpin(ino); }

 private:
  std::shared_ptr<PinnedDirs> pinned_;
};

}  // namespace tulv::path
