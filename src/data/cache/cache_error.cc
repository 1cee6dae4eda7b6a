/*
 * Builds cache errors from errno values and turns an error into log text by putting a prefix
 * chosen from its kind before the message.
 */
#include "data/cache/cache_error.h"

#include <fmt/format.h>

#include <cstring>

namespace tulv::data {

CacheError CacheError::io(std::string what, int errno_value) {
  return {Kind::Io, fmt::format("{}: {}", what, std::strerror(errno_value))};
}

std::string CacheError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return "cache i/o error: " + message_;
    case Kind::Corrupt:
      return "corrupt cache entry: " + message_;
    case Kind::Compression:
      return "cache compression error: " + message_;
    case Kind::InvalidArgument:
      return "invalid cache argument: " + message_;
    // The message is left out because `closed()` creates this kind with an empty one.
    case Kind::Closed:
      return "cache is closed";
  }
  return message_;
}

}  // namespace tulv::data
