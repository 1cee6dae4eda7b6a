#pragma once

// The ids the test service's model keeps: 20-byte git object ids and 16-byte change ids, as plain
// byte arrays with their text forms. The service turns them into the wire messages at its edge.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tulv::test_server {

using ObjectId = std::array<std::uint8_t, 20>;
using ChangeKey = std::array<std::uint8_t, 16>;

// git's id of the tree without entries.
inline constexpr std::string_view kEmptyTreeHex = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// 40 lower-case hexadecimal digits.
std::string to_hex(const ObjectId& id);
// The inverse of `to_hex`; nothing unless the text is exactly 40 hexadecimal digits.
std::optional<ObjectId> object_id_from_hex(std::string_view hex);

// 32 letters, one per nibble, high nibble first, nibble n written as 'z' - n.
std::string to_text(const ChangeKey& id);
// The inverse of `to_text`; nothing unless the text is 32 letters from 'k' to 'z'.
std::optional<ChangeKey> change_key_from_text(std::string_view text);

// Copies exactly 20 (16) bytes; nothing for any other length.
std::optional<ObjectId> object_id_from_bytes(std::string_view bytes);
std::optional<ChangeKey> change_key_from_bytes(std::string_view bytes);

inline std::string_view as_bytes(const ObjectId& id) {
  return {reinterpret_cast<const char*>(id.data()), id.size()};
}
inline std::string_view as_bytes(const ChangeKey& id) {
  return {reinterpret_cast<const char*>(id.data()), id.size()};
}

}  // namespace tulv::test_server
