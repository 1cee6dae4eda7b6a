#pragma once

// The error of the cache engine and its builders. The data layer wraps it into its own error
// type; callers only pass it on or log it. A plain value, safe to copy across threads.

#include <string>
#include <utility>

namespace tulv::data {

class CacheError {
 public:
  enum class Kind {
    Io,           // a file-system call failed
    Corrupt,      // bytes on disk that do not decode
    Compression,  // the compression library refused its input
    InvalidArgument,
    Closed,  // the cache was closed: its disk part is no longer used
  };

  CacheError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static CacheError io(std::string what, int errno_value);
  static CacheError corrupt(std::string what) { return {Kind::Corrupt, std::move(what)}; }
  static CacheError closed() { return {Kind::Closed, {}}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // "cache i/o error: ...", "corrupt cache entry: ...", "cache is closed", ...
  std::string to_string() const;

  friend bool operator==(const CacheError&, const CacheError&) = default;

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace tulv::data
