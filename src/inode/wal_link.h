#pragma once

// The write buffer's link back to the inode file system: seeds, base ids and pins for the
// buffer's entries, and the upload of their content. It holds the file system weakly and
// upgrades at every call; once the file system is gone, calls fail with the storage layer's
// "TulvLL dropped before WAL backend call" and pins are null.
//
// Thread-safety: every call may come from any thread, never under a write-buffer lock.

#include <cstdint>
#include <expected>
#include <memory>

#include "client/ids.h"
#include "inode/inode_record.h"
#include "storage/fs_error.h"
#include "storage/wal_backend.h"

namespace tulv::inode {

class TulvLL;

// The blob id stored for a file inode: a `Vcs` blob's id, twenty zero bytes for a `Vcs`
// conflict, the internal fault "stored_oid called on non-blob inode" otherwise.
std::expected<client::Oid, storage::FsError> stored_oid(const TulvLL& ll, Ino ino);

class WalLink final : public storage::WalBackend {
 public:
  explicit WalLink(std::weak_ptr<TulvLL> ll) : ll_(std::move(ll)) {}

  std::expected<Seed, storage::FsError> seed(std::uint64_t ino) override;
  std::expected<client::Oid, storage::FsError> base_oid(std::uint64_t ino) override;
  storage::WalPinPtr pin(std::uint64_t ino) override;
  std::expected<client::Oid, storage::FsError> upload(std::uint64_t ino,
                                                      storage::WalSnapshot content,
                                                      client::Attempts attempts) override;
  // The file's repository path: uploads of one path keep their order across inode numbers.
  std::uint64_t order_key(std::uint64_t ino) override;
  // Marks the record (`content_dropped`), so that a later flush of it reports the loss.
  void content_dropped(std::uint64_t ino) override;

 private:
  std::weak_ptr<TulvLL> ll_;
};

}  // namespace tulv::inode
