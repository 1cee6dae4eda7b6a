#pragma once

// The write buffer's error: a fault of the buffer itself, or an error that came back from the
// inode layer through the backend.

#include <string>
#include <utility>
#include <variant>

#include "storage/fs_error.h"
#include "util/fault.h"

namespace tulv::storage {

class WalError {
 public:
  WalError(util::Fault fault) : value_(std::move(fault)) {}  // NOLINT: implicit by design
  WalError(FsError backend) : value_(std::move(backend)) {}  // NOLINT: implicit by design

  const util::Fault* fault() const { return std::get_if<util::Fault>(&value_); }
  const FsError* backend() const { return std::get_if<FsError>(&value_); }

  // The inode layer's view: a backend error unchanged, a fault as `FsError`'s fault.
  FsError into_fs_error() const;

  std::string to_string() const;
  // `Fault(<fault debug>)` or `Backend(<FsError debug>)`.
  std::string debug_string() const;

 private:
  std::variant<util::Fault, FsError> value_;
};

}  // namespace tulv::storage
