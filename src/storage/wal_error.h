#pragma once

// The write buffer's error: a fault of the buffer itself, an error that came back from the inode
// layer through the backend, or the loss of the entry the call worked on.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "storage/fs_error.h"
#include "util/fault.h"

namespace tulv::storage {

class WalError {
 public:
  // The inode's entry was removed (by a reset of the repository's view, an unlink, or a refused
  // upload) while the call worked on it, and what the call wrote went with it unsent.
  struct EntryGone {
    std::uint64_t ino = 0;
    friend bool operator==(const EntryGone&, const EntryGone&) = default;
  };

  WalError(util::Fault fault) : value_(std::move(fault)) {}  // NOLINT: implicit by design
  WalError(FsError backend) : value_(std::move(backend)) {}  // NOLINT: implicit by design
  WalError(EntryGone gone) : value_(gone) {}                 // NOLINT: implicit by design

  const util::Fault* fault() const { return std::get_if<util::Fault>(&value_); }
  const FsError* backend() const { return std::get_if<FsError>(&value_); }
  const EntryGone* entry_gone() const { return std::get_if<EntryGone>(&value_); }

  // The inode layer's view: a backend error unchanged, a fault as `FsError`'s fault, a lost
  // entry as the inode's `Stale`.
  FsError into_fs_error() const;

  std::string to_string() const;
  // `Fault(<fault debug>)`, `Backend(<FsError debug>)` or `EntryGone { ino: N }`.
  std::string debug_string() const;

 private:
  std::variant<util::Fault, FsError, EntryGone> value_;
};

}  // namespace tulv::storage
