#pragma once

// The error of the local write storage's file and memory operations: either an operating-system
// error, shown as the system's description followed by " (os error N)", or a failure of our own
// with a fixed text. Immutable; safe to copy across threads.

#include <string>
#include <utility>

namespace tulv::storage {

class IoError {
 public:
  // An operating-system failure with its error number (an errno value).
  static IoError os(int code);
  // The current thread's errno.
  static IoError last_os();
  // A failure with a text of our own, such as an exhausted heap.
  static IoError other(std::string message) { return IoError(0, std::move(message)); }

  // The error number for an operating-system error, 0 otherwise.
  int os_code() const { return code_; }
  bool is_os() const { return code_ != 0; }

  // "No space left on device (os error 28)", or the text of our own.
  std::string to_string() const;
  // `Os { code: 28, message: "No space left on device" }` or `Other("...")`.
  std::string debug_string() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(int code, std::string message) : code_(code), message_(std::move(message)) {}

  int code_;
  // The system's description for OS errors; the whole text otherwise.
  std::string message_;
};

}  // namespace tulv::storage
