#pragma once

// `FileHandle`: what `open` (and later `create`) hands out. A number that labels the handle in
// log fields, and a pin, an `InodeRef` that keeps the inode in the table while the handle lives.
// Dropping the handle releases the pin; there is no close.
//
// A handle also keeps the last stored blob it read: the path layer reads a file in pieces of at
// most 4 MiB, and each piece after the first is cut from that buffer rather than looked up in
// "blobs" again. The buffer is immutable and shared with the cache, so holding it costs no copy.
//
// Thread-safety: reads through one handle may run at once; the held blob is guarded by a mutex.
// Move-only.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "client/ids.h"
#include "data/tulv_data.h"
#include "inode/inode_ref.h"

namespace tulv::inode {

// The blob a handle read last.
class HeldBlob {
 public:
  // The buffer when it holds `oid`'s content.
  data::BlobContent get(const client::Oid& oid) const {
    std::lock_guard lock(mu_);
    if (oid_ && *oid_ == oid) return content_;
    return nullptr;
  }
  void set(const client::Oid& oid, data::BlobContent content) {
    data::BlobContent replaced;
    {
      std::lock_guard lock(mu_);
      oid_ = oid;
      replaced = std::exchange(content_, std::move(content));
    }
  }

 private:
  mutable std::mutex mu_;
  std::optional<client::Oid> oid_;  // guarded by mu_
  data::BlobContent content_;       // guarded by mu_
};

struct FileHandle {
  std::uint64_t fh = 0;
  InodeRef pin;
  std::unique_ptr<HeldBlob> blob = std::make_unique<HeldBlob>();

  Ino ino() const { return pin.ino(); }
};

}  // namespace tulv::inode
