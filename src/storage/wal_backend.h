#pragma once

// The write buffer's link back to the inode layer, which implements it over a non-owning
// reference to itself. Every call may do I/O or take inode-table locks, so the buffer never
// calls it while holding an entry lock.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "client/ids.h"
#include "storage/fs_error.h"

namespace tulv::storage {

// The fault the backend reports once its inode layer is gone.
inline constexpr const char* kBackendGoneText = "TulvLL dropped before WAL backend call";

// A reference that keeps an inode from being evicted while its entry holds unflushed content.
// Releasing it (destroying the object) may evict the inode, which removes write-buffer entries:
// release it only with no write-buffer lock held.
class WalPin {
 public:
  virtual ~WalPin() = default;
};
using WalPinPtr = std::unique_ptr<WalPin>;

class WalBackend {
 public:
  // What a new entry starts from: the file's current content and the blob id it came from
  // (all zero for a file with no service entry yet).
  struct Seed {
    std::vector<std::uint8_t> content;
    client::Oid base_oid;
  };

  virtual ~WalBackend() = default;

  virtual std::expected<Seed, FsError> seed(std::uint64_t ino) = 0;
  // The id a file truncated to zero without an entry will carry; never reads the content.
  virtual std::expected<client::Oid, FsError> base_oid(std::uint64_t ino) = 0;
  // A pin on the inode, or null when the inode layer is gone.
  virtual WalPinPtr pin(std::uint64_t ino) = 0;
  // Stores `content` as the file's content at the service; the id it is stored under.
  virtual std::expected<client::Oid, FsError> upload(std::uint64_t ino,
                                                     std::span<const std::uint8_t> content) = 0;
};

}  // namespace tulv::storage
