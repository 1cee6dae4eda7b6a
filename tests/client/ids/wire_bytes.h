#pragma once

// Hand-built protobuf wire bytes, for answers no well-behaved encoder would produce.

#include <cstdint>
#include <string>
#include <string_view>

namespace tulv::client::wire {

inline std::string varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

inline std::string key(std::uint32_t number, std::uint32_t wire_type) {
  return varint((static_cast<std::uint64_t>(number) << 3) | wire_type);
}

// A varint field.
inline std::string vi(std::uint32_t number, std::uint64_t value) {
  return key(number, 0) + varint(value);
}

// A length-delimited field.
inline std::string ld(std::uint32_t number, std::string_view body) {
  return key(number, 2) + varint(body.size()) + std::string(body);
}

// An id message body with `n` bytes of `fill` in field 1.
inline std::string id_body(std::size_t n, char fill = '\x01') {
  return ld(1, std::string(n, fill));
}

}  // namespace tulv::client::wire
