#pragma once

// The shared internal-error value that the data, inode and path layers carry in their errors.
// A `System` fault wraps an error of any kind by its text, with the place that turned it into a
// fault; an `Internal` fault is a broken invariant with the source location that raised it. Only
// an internal fault shows its location in its text; the debug form shows both fields of either.
// Immutable once built; safe to copy across threads.

#include <source_location>
#include <string>
#include <utility>

namespace tulv::util {

class Fault {
 public:
  enum class Kind { System, Internal };

  // An error from outside our invariants (I/O, a library), shown by its display text. The
  // location defaults to the caller's: the place that converts the error.
  static Fault system(std::string error_text,
                      std::source_location where = std::source_location::current()) {
    return Fault(Kind::System, std::move(error_text), location_text(where));
  }

  // A broken expectation. `message` is a fixed text; the location defaults to the caller's.
  static Fault internal(std::string message,
                        std::source_location where = std::source_location::current()) {
    return Fault(Kind::Internal, std::move(message), location_text(where));
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // "file:line:column" of the raising or converting place.
  const std::string& location() const { return location_; }

  // "system error: {}" or "internal tulv bug: {} (at {})".
  std::string to_string() const;
  // The debug form logged in error fields: the kind, then the error and the location in
  // parentheses, as in `Internal("guard missing", src/data/write_handle.cc:12:5)`.
  std::string debug_string() const;

  static std::string location_text(const std::source_location& where);

  friend bool operator==(const Fault&, const Fault&) = default;

 private:
  Fault(Kind kind, std::string message, std::string location)
      : kind_(kind), message_(std::move(message)), location_(std::move(location)) {}

  Kind kind_;
  std::string message_;
  std::string location_;
};

}  // namespace tulv::util
