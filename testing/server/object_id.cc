/*
 * Converts ids between raw bytes, hexadecimal and the letter form. The encoders split each byte
 * into two nibbles, high one first; the parsers check the length before they index and return
 * nothing for malformed text, so a caller does not see a partly filled id.
 */
#include "testing/server/object_id.h"

#include <algorithm>
#include <cstring>

namespace tulv::test_server {

namespace {

// Returns -1 for a character that is no digit, which callers must test before they combine
// nibbles. Upper case is accepted although `to_hex` writes lower case.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> from_bytes(std::string_view bytes) {
  if (bytes.size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out;
  std::memcpy(out.data(), bytes.data(), N);
  return out;
}

}  // namespace

std::string to_hex(const ObjectId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(40);
  for (std::uint8_t b : id) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

std::optional<ObjectId> object_id_from_hex(std::string_view hex) {
  if (hex.size() != 40) return std::nullopt;
  ObjectId out;
  for (std::size_t i = 0; i < 20; ++i) {
    int hi = hex_value(hex[2 * i]);
    int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "1f" gives 1 * 16 + 15 = 31.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::string to_text(const ChangeKey& id) {
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : id) {
    // Byte 0x1f becomes "yk": 'z' - 1, then 'z' - 15.
    out.push_back(static_cast<char>('z' - (b >> 4)));
    out.push_back(static_cast<char>('z' - (b & 0xF)));
  }
  return out;
}

std::optional<ChangeKey> change_key_from_text(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  // The range check keeps each difference below between 0 and 15, so two nibbles fit one byte:
  // "yk" gives 1 * 16 + 15 = 31.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= 'k' && c <= 'z'; })) {
    return std::nullopt;
  }
  ChangeKey out;
  for (std::size_t i = 0; i < 16; ++i) {
    out[i] = static_cast<std::uint8_t>(('z' - text[2 * i]) * 16 + ('z' - text[2 * i + 1]));
  }
  return out;
}

std::optional<ObjectId> object_id_from_bytes(std::string_view bytes) {
  return from_bytes<20>(bytes);
}

std::optional<ChangeKey> change_key_from_bytes(std::string_view bytes) {
  return from_bytes<16>(bytes);
}

}  // namespace tulv::test_server
