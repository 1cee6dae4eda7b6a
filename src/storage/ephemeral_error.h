#pragma once

// The ephemeral store's error, and its conversion into the inode layer's `FsError`.

#include <source_location>
#include <string>
#include <variant>

#include "storage/fs_error.h"
#include "storage/io_error.h"

namespace tulv::storage {

class EphemeralHeapError {
 public:
  // The node is not of the kind the operation needs.
  struct WrongNodeKind {
    friend bool operator==(const WrongNodeKind&, const WrongNodeKind&) = default;
  };

  EphemeralHeapError(WrongNodeKind v) : value_(v) {}             // NOLINT: implicit by design
  EphemeralHeapError(IoError heap) : value_(std::move(heap)) {}  // NOLINT: implicit by design

  bool is_wrong_node_kind() const { return std::holds_alternative<WrongNodeKind>(value_); }
  // The heap's error, when this is one.
  const IoError* heap() const { return std::get_if<IoError>(&value_); }

  // "ephemeral heap: wrong node kind for operation", or the heap error's own text.
  std::string to_string() const;
  // `WrongNodeKind` or `Heap(<the I/O error's debug form>)`.
  std::string debug_string() const;

  // A wrong kind is a broken invariant of the caller (an internal fault at `where`); a heap
  // failure is a system fault carrying the I/O error's text.
  FsError into_ll_error(std::source_location where = std::source_location::current()) const;

  friend bool operator==(const EphemeralHeapError&, const EphemeralHeapError&) = default;

 private:
  std::variant<WrongNodeKind, IoError> value_;
};

inline constexpr const char* kWrongNodeKindText = "ephemeral heap: wrong node kind for operation";

}  // namespace tulv::storage
