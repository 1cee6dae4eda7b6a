#include "storage/io_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace tulv::storage {

IoError IoError::os(int code) {
  char buf[256];
  // The GNU variant returns the text, which may or may not be placed in `buf`.
  const char* text = strerror_r(code, buf, sizeof buf);
  return IoError(code, text);
}

IoError IoError::last_os() { return os(errno); }

std::string IoError::to_string() const {
  if (code_ == 0) return message_;
  return fmt::format("{} (os error {})", message_, code_);
}

std::string IoError::debug_string() const {
  if (code_ == 0) return fmt::format("Other({:?})", message_);
  return fmt::format("Os {{ code: {}, message: {:?} }}", code_, message_);
}

}  // namespace tulv::storage
