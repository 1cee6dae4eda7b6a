#pragma once

// The write buffer's link back to the inode layer, which implements it over a non-owning
// reference to itself. Every call may do I/O or take inode-table locks, so the buffer never
// calls it while holding an entry lock.
//
// `upload` takes the repository's write handle (`TulvData::writeable`), so the write buffer's
// flushes must never run on a thread that already holds one (see `WriteWal::flush`).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "client/ids.h"
#include "client/retry.h"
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

// The content of one flush: the buffer's single copy of an entry, taken once and owned by the
// upload from then on. A `std::string` so that the request can adopt it without another copy
// (protobuf `bytes` fields are strings); nothing changes it after the buffer made it.
using WalSnapshot = std::string;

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
  // Stores `content` as the file's content at the service; the id it is stored under. The
  // snapshot is moved in: move it on into the request (built once, for every attempt) rather
  // than copying it, and work out anything else needed from it (the blob id) before it goes.
  // `attempts` says whether the upload retries a service it cannot reach or leaves that to the
  // caller (the sweeper).
  virtual std::expected<client::Oid, FsError> upload(std::uint64_t ino, WalSnapshot content,
                                                     client::Attempts attempts) = 0;
  // Uploads of entries with one key reach `upload` in the order the entries were made. The
  // inode layer keys by the file's place, which outlives the inode number: after a reset the
  // same file comes back under a new number while an upload of the old one may be under way.
  // Equal keys of unrelated files only cost a wait.
  virtual std::uint64_t order_key(std::uint64_t ino) { return ino; }
  // The inode's entry was removed with writes that no upload carried: they never reach the
  // service. Called with no buffer lock held, once per such entry.
  virtual void content_dropped(std::uint64_t /*ino*/) {}
};

}  // namespace tulv::storage
