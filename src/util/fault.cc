/*
 * Renders a fault's kind, message and location as display text or debug text.
 */
#include "util/fault.h"

#include <fmt/format.h>

namespace tulv::util {

std::string Fault::to_string() const {
  if (kind_ == Kind::System) return fmt::format("system error: {}", message_);
  return fmt::format("internal tulv bug: {} (at {})", message_, location_);
}

std::string Fault::debug_string() const {
  // `{:?}` quotes the message and escapes quotes and newlines, so a multi-line error stays on one
  // log line.
  return fmt::format("{}({:?}, {})", kind_ == Kind::System ? "System" : "Internal", message_,
                     location_);
}

std::string Fault::location_text(const std::source_location& where) {
  return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

}  // namespace tulv::util
