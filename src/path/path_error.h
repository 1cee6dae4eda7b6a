#pragma once

// The error of the path layer and of every asynchronous method body. The inode layer's error is
// wrapped as `Fs` and shown unchanged; faults carry `util::Fault`. `InvalidPath`, `NonUtf8Path`
// and `Fault` complete the type for callers above; the path operations themselves never raise
// them (an internal fault of the inode layer arrives as `Fs` and reads the same).
//
// Texts are lower-case phrases without a final full stop. Immutable value; safe to copy across
// threads.

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "path/js_error.h"
#include "storage/fs_error.h"
#include "util/fault.h"

namespace tulv::path {

class PathError {
 public:
  // `reason` is a fixed text.
  struct InvalidPath {
    std::string path;
    std::string reason;
    friend bool operator==(const InvalidPath&, const InvalidPath&) = default;
  };
  struct NonUtf8Path {
    std::string path;
    friend bool operator==(const NonUtf8Path&, const NonUtf8Path&) = default;
  };
  struct NotFound {
    std::string path;
    friend bool operator==(const NotFound&, const NotFound&) = default;
  };
  struct AlreadyExists {
    std::string path;
    friend bool operator==(const AlreadyExists&, const AlreadyExists&) = default;
  };
  struct IsDirectory {
    std::string path;
    friend bool operator==(const IsDirectory&, const IsDirectory&) = default;
  };
  struct NotDirectory {
    std::string path;
    friend bool operator==(const NotDirectory&, const NotDirectory&) = default;
  };
  struct SymlinkLoop {
    std::string path;
    friend bool operator==(const SymlinkLoop&, const SymlinkLoop&) = default;
  };
  struct InvalidArgument {
    std::string message;
    friend bool operator==(const InvalidArgument&, const InvalidArgument&) = default;
  };
  struct NameTooLong {
    std::uint64_t length;
    std::uint64_t max;
    friend bool operator==(const NameTooLong&, const NameTooLong&) = default;
  };
  // `what` is a fixed text naming the refused operation.
  struct Unsupported {
    std::string what;
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
  };

  using Variant = std::variant<InvalidPath, NonUtf8Path, NotFound, AlreadyExists, IsDirectory,
                               NotDirectory, SymlinkLoop, InvalidArgument, NameTooLong, Unsupported,
                               storage::FsError, util::Fault>;

  template <typename T>
  requires std::is_constructible_v<Variant, T&&> PathError(T&& value)
      : value_(std::forward<T>(value)) {}  // NOLINT: implicit by design

  static PathError invalid_argument(std::string message) {
    return PathError(InvalidArgument{std::move(message)});
  }
  // An internal fault raised at the caller's location.
  static PathError internal(std::string message,
                            std::source_location where = std::source_location::current()) {
    return PathError(util::Fault::internal(std::move(message), where));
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

  // The display text, such as "path not found: /o/r/x".
  std::string to_string() const;
  // The variant and its fields, such as `NotFound("/o/r/x")`, for log fields.
  std::string debug_string() const;

 private:
  Variant value_;
};

// What a promise is rejected with when a body fails with `error`: always "GenericFailure" and
// the display text; the option checks that reject with "InvalidArg" never pass through here.
JsError to_js_error(PathError error);

// The inode layer's refusal of a directory where a file was meant, said as the path layer's own
// error with the path the caller gave. Any other error is returned unchanged.
PathError located(PathError error, std::string_view path);

}  // namespace tulv::path
