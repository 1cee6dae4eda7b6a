#pragma once

// The error of every inode operation. The data layer's error is wrapped unchanged (its text
// shown as is); faults carry `util::Fault`. It lives with the local write storage because the write
// buffer reports the inode layer's errors through it and layers only call downward.
//
// Texts are lower-case phrases without a final full stop; they become the messages callers see.
// Immutable value; safe to copy across threads.

#include <cstdint>
#include <source_location>
#include <string>
#include <utility>
#include <variant>

#include "data/data_error.h"
#include "util/fault.h"

namespace tulv::storage {

class FsError {
 public:
  struct NotRepoInterior {
    std::uint64_t ino;
    friend bool operator==(const NotRepoInterior&, const NotRepoInterior&) = default;
  };
  struct OutsideRepoInterior {
    std::uint64_t ino;
    friend bool operator==(const OutsideRepoInterior&, const OutsideRepoInterior&) = default;
  };
  struct PathNotFound {
    std::uint64_t parent;
    std::string name;
    friend bool operator==(const PathNotFound&, const PathNotFound&) = default;
  };
  struct NotEmpty {
    std::uint64_t parent;
    std::string name;
    friend bool operator==(const NotEmpty&, const NotEmpty&) = default;
  };
  struct SymlinkLoop {
    friend bool operator==(const SymlinkLoop&, const SymlinkLoop&) = default;
  };
  struct IsDirectory {
    std::uint64_t ino;
    friend bool operator==(const IsDirectory&, const IsDirectory&) = default;
  };
  struct NotDirectory {
    std::uint64_t ino;
    friend bool operator==(const NotDirectory&, const NotDirectory&) = default;
  };
  // `operation` is a fixed text naming what is refused.
  struct Unsupported {
    std::string operation;
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
  };
  struct Posix {
    std::int32_t errno_value;
    friend bool operator==(const Posix&, const Posix&) = default;
  };
  struct NotMounted {
    std::string org;
    std::string repo;
    friend bool operator==(const NotMounted&, const NotMounted&) = default;
  };
  struct Stale {
    std::uint64_t addr;
    friend bool operator==(const Stale&, const Stale&) = default;
  };
  struct StaleWrite {
    friend bool operator==(const StaleWrite&, const StaleWrite&) = default;
  };
  struct InvalidArgument {
    std::string message;
    friend bool operator==(const InvalidArgument&, const InvalidArgument&) = default;
  };

  using Variant =
      std::variant<NotRepoInterior, OutsideRepoInterior, PathNotFound, NotEmpty, SymlinkLoop,
                   IsDirectory, NotDirectory, Unsupported, Posix, NotMounted, Stale, StaleWrite,
                   InvalidArgument, data::DataError, util::Fault>;

  template <typename T>
  requires std::is_constructible_v<Variant, T&&> FsError(T&& value)
      : value_(std::forward<T>(value)) {}  // NOLINT: implicit by design

  // An internal fault raised at the caller's location.
  static FsError internal(std::string message,
                          std::source_location where = std::source_location::current()) {
    return FsError(util::Fault::internal(std::move(message), where));
  }

  const Variant& value() const { return value_; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }

  // The display text, such as "'a' not found in inode 7".
  std::string to_string() const;
  // The variant and its fields, such as `PathNotFound { parent: 7, name: "a" }`.
  std::string debug_string() const;

 private:
  Variant value_;
};

}  // namespace tulv::storage
