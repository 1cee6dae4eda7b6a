/*
 * Both checks scan byte by byte and return false at the first byte outside their range.
 */
#include "client/header_value.h"

namespace tulv::client {

bool is_valid_header_value(std::string_view value) {
  for (char c : value) {
    // Without the cast, a signed char of 0x80 or above would be negative and refused below.
    auto b = static_cast<unsigned char>(c);
    if (b == 0x09) continue;
    if (b < 0x20 || b == 0x7f) return false;
  }
  return true;
}

bool is_valid_grpc_metadata_value(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7e) return false;
  }
  return true;
}

}  // namespace tulv::client
