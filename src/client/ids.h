#pragma once

// The identifiers of the version-control service: 20-byte object ids (commits, trees, blobs) and
// 16-byte change ids, with their text forms, debug forms and wire forms.
//
// All of these are plain values (no heap storage), compared and hashed by their bytes, freely
// copied across threads. The all-zero value of each is an ordinary id, never a marker of absence:
// absence is an empty `std::optional`.

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tulv::vcs {
class Oid;
class ChangeId;
}  // namespace tulv::vcs

namespace tulv::client {

namespace detail {

// The bytes shared by every id type; `N` is the id's size.
template <std::size_t N>
class IdBytes {
 public:
  static constexpr std::size_t kSize = N;
  using Bytes = std::array<std::uint8_t, N>;

  constexpr IdBytes() = default;
  constexpr explicit IdBytes(const Bytes& bytes) : bytes_(bytes) {}

  constexpr const Bytes& bytes() const { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }
  // The bytes as a string of length N, the form protobuf `bytes` fields take.
  std::string byte_string() const { return std::string(bytes_.begin(), bytes_.end()); }

  // No comparison here: each id type compares only with its own kind.
 protected:
  Bytes bytes_{};
};

std::size_t hash_bytes(std::span<const std::uint8_t> bytes);

// "[0, 17, 255]" and, in the alternate form, one element per line (see `debug_string`).
std::string debug_list(std::string_view type_name, std::span<const std::uint8_t> bytes,
                       bool alternate);

}  // namespace detail

// An object id: a commit, a tree or a blob. Text form: 40 lower-case hexadecimal digits.
class Oid : public detail::IdBytes<20> {
 public:
  using IdBytes::IdBytes;
  friend bool operator==(const Oid& a, const Oid& b) { return a.bytes_ == b.bytes_; }
  friend auto operator<=>(const Oid& a, const Oid& b) { return a.bytes_ <=> b.bytes_; }

  // Exactly 20 bytes, else none.
  static std::optional<Oid> from_bytes(std::string_view bytes);
  // Exactly 40 hexadecimal digits (either case), else none.
  static std::optional<Oid> from_hex(std::string_view hex);

  std::string to_hex() const;
  // "Oid([0, 1, ...])", or the multi-line form when `alternate`.
  std::string debug_string(bool alternate = false) const;

  // The wire form: a message whose field 1 holds all 20 bytes, also when they are all zero.
  vcs::Oid to_wire() const;
  void to_wire(vcs::Oid* out) const;
  // Reads a message the wire checks have accepted. A message without field 1 is the all-zero
  // id; any other length gives the length-mismatch description.
  static std::expected<Oid, std::string> from_wire(const vcs::Oid& message);
};

// An object id known to name a commit. Converting to and from `Oid` copies the bytes.
class CommitId : public detail::IdBytes<20> {
 public:
  using IdBytes::IdBytes;
  friend bool operator==(const CommitId& a, const CommitId& b) { return a.bytes_ == b.bytes_; }
  friend auto operator<=>(const CommitId& a, const CommitId& b) { return a.bytes_ <=> b.bytes_; }
  constexpr explicit CommitId(const Oid& oid) : IdBytes(oid.bytes()) {}
  Oid oid() const { return Oid(bytes_); }
  std::string to_hex() const { return oid().to_hex(); }
  // "CommitId([...])".
  std::string debug_string(bool alternate = false) const;
};

// An object id known to name a tree. Converting to and from `Oid` copies the bytes.
class TreeId : public detail::IdBytes<20> {
 public:
  using IdBytes::IdBytes;
  friend bool operator==(const TreeId& a, const TreeId& b) { return a.bytes_ == b.bytes_; }
  friend auto operator<=>(const TreeId& a, const TreeId& b) { return a.bytes_ <=> b.bytes_; }
  constexpr explicit TreeId(const Oid& oid) : IdBytes(oid.bytes()) {}
  Oid oid() const { return Oid(bytes_); }
  std::string to_hex() const { return oid().to_hex(); }
  // "TreeId([...])".
  std::string debug_string(bool alternate = false) const;
};

// Why a change-id text was refused. Its text (`to_string`) is what callers wrap in their
// own messages.
struct ChangeIdParseError {
  enum class Kind { WrongLength, InvalidCharacter };

  Kind kind;
  // WrongLength: always 16, and the text's length in bytes halved, rounded down.
  std::size_t expected = 0;
  std::size_t got = 0;
  // InvalidCharacter: the first offending byte, read as the code point of the same value.
  char32_t character = 0;

  static ChangeIdParseError wrong_length(std::size_t got) {
    return {Kind::WrongLength, 16, got, 0};
  }
  static ChangeIdParseError invalid_character(unsigned char byte) {
    return {Kind::InvalidCharacter, 0, 0, byte};
  }

  // "expected 16 bytes, got {}" or "invalid character: {}" (the character as UTF-8).
  std::string to_string() const;

  friend bool operator==(const ChangeIdParseError&, const ChangeIdParseError&) = default;
};

// A change id. Text form ("reverse hex"): 32 letters, one per nibble, high nibble first, nibble n
// written as the letter 'z' - n, so 0 is 'z' and 15 is 'k'.
class ChangeId : public detail::IdBytes<16> {
 public:
  using IdBytes::IdBytes;
  friend bool operator==(const ChangeId& a, const ChangeId& b) { return a.bytes_ == b.bytes_; }
  friend auto operator<=>(const ChangeId& a, const ChangeId& b) { return a.bytes_ <=> b.bytes_; }

  // Exactly 16 bytes, else none.
  static std::optional<ChangeId> from_bytes(std::string_view bytes);
  // The reverse-hex text. The length is checked before any character.
  static std::expected<ChangeId, ChangeIdParseError> parse(std::string_view text);

  std::string to_string() const;
  // "ChangeId([0, 17, 255, ...])", or the multi-line form when `alternate`.
  std::string debug_string(bool alternate = false) const;

  // The wire form: a message whose field 1 holds all 16 bytes.
  vcs::ChangeId to_wire() const;
  void to_wire(vcs::ChangeId* out) const;
  // As `Oid::from_wire`, for 16 bytes.
  static std::expected<ChangeId, std::string> from_wire(const vcs::ChangeId& message);
};

// The description of an id whose field 1 has the wrong length: "OID length mismatch: expected
// {}, got {}" (change ids use the same text).
std::string id_length_mismatch(std::size_t expected, std::size_t got);

// git's blob id of `content`: SHA-1 of "blob ", the decimal length, a zero byte, the content.
Oid blob_oid(std::string_view content);

// The same digest fed piece by piece, for content that arrives in chunks. The total size must be
// known up front because it leads the hashed header. Not thread-safe; one owner at a time.
class BlobOidHasher {
 public:
  explicit BlobOidHasher(std::uint64_t size);
  ~BlobOidHasher();
  BlobOidHasher(const BlobOidHasher&) = delete;
  BlobOidHasher& operator=(const BlobOidHasher&) = delete;

  void update(std::string_view piece);
  // Ends the digest; the hasher may not be used afterwards.
  Oid finish();

 private:
  void* ctx_;  // SHA_CTX*, kept opaque so callers need no OpenSSL headers
};

// Test output of GoogleTest and friends.
void PrintTo(const Oid& id, std::ostream* os);
void PrintTo(const CommitId& id, std::ostream* os);
void PrintTo(const TreeId& id, std::ostream* os);
void PrintTo(const ChangeId& id, std::ostream* os);
void PrintTo(const ChangeIdParseError& error, std::ostream* os);

}  // namespace tulv::client

template <>
struct std::hash<tulv::client::Oid> {
  std::size_t operator()(const tulv::client::Oid& id) const noexcept {
    return tulv::client::detail::hash_bytes(id.span());
  }
};
template <>
struct std::hash<tulv::client::CommitId> {
  std::size_t operator()(const tulv::client::CommitId& id) const noexcept {
    return tulv::client::detail::hash_bytes(id.span());
  }
};
template <>
struct std::hash<tulv::client::TreeId> {
  std::size_t operator()(const tulv::client::TreeId& id) const noexcept {
    return tulv::client::detail::hash_bytes(id.span());
  }
};
template <>
struct std::hash<tulv::client::ChangeId> {
  std::size_t operator()(const tulv::client::ChangeId& id) const noexcept {
    return tulv::client::detail::hash_bytes(id.span());
  }
};

// `{}` of an object id is its hexadecimal text; width and alignment apply to the text as a whole.
template <>
struct fmt::formatter<tulv::client::Oid> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tulv::client::Oid& id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_hex(), ctx);
  }
};
template <>
struct fmt::formatter<tulv::client::CommitId> : fmt::formatter<tulv::client::Oid> {
  template <typename Ctx>
  auto format(const tulv::client::CommitId& id, Ctx& ctx) const {
    return fmt::formatter<tulv::client::Oid>::format(id.oid(), ctx);
  }
};
template <>
struct fmt::formatter<tulv::client::TreeId> : fmt::formatter<tulv::client::Oid> {
  template <typename Ctx>
  auto format(const tulv::client::TreeId& id, Ctx& ctx) const {
    return fmt::formatter<tulv::client::Oid>::format(id.oid(), ctx);
  }
};

// `{}` of a change id is its reverse-hex text. The letters are written one by one, so width and
// alignment are accepted and have no effect.
template <>
struct fmt::formatter<tulv::client::ChangeId> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <typename Ctx>
  auto format(const tulv::client::ChangeId& id, Ctx& ctx) const {
    const std::string text = id.to_string();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

template <>
struct fmt::formatter<tulv::client::ChangeIdParseError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tulv::client::ChangeIdParseError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
