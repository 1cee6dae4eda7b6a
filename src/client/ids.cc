#include "client/ids.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <new>
#include <ostream>

#include "tulv/vcs.pb.h"

namespace tulv::client {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
// Reverse hex writes nibble n as kLastLetter - n.
constexpr unsigned char kLastLetter = 'z';
constexpr unsigned char kFirstLetter = 'k';

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <typename Id>
std::optional<Id> id_from_bytes(std::string_view bytes) {
  if (bytes.size() != Id::kSize) return std::nullopt;
  typename Id::Bytes out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return Id(out);
}

template <typename Id, typename Message>
std::expected<Id, std::string> id_from_wire(const Message& message) {
  const std::string& value = message.value();
  // An absent field 1 reads as the all-zero id. The raw-byte checks have already refused a field
  // 1 that was present with length 0, which the parsed message cannot tell apart.
  if (value.empty()) return Id();
  if (value.size() != Id::kSize) {
    return std::unexpected(id_length_mismatch(Id::kSize, value.size()));
  }
  return *id_from_bytes<Id>(value);
}

// Appends the UTF-8 form of a code point below 0x800, which is all a single byte can name.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The digest goes through the low-level SHA-1 functions rather than the provider interface: they
// keep all their state in the caller's context and take no lock of the library's, so a body still
// hashing while the process exits cannot fault on library state freed at exit. They are the
// same assembly underneath, and marked deprecated only in favour of that interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

SHA_CTX* new_blob_digest(std::uint64_t size) {
  // Allocation failure leaves the digest unusable, and `finish` then reports an all-zero id,
  // which never matches real content.
  auto* ctx = new (std::nothrow) SHA_CTX;
  if (ctx == nullptr) return nullptr;
  SHA1_Init(ctx);
  const std::string header = fmt::format("blob {}", size);
  SHA1_Update(ctx, header.data(), header.size() + 1);  // with the terminating zero byte
  return ctx;
}

void digest_update(void* ctx, std::string_view piece) {
  SHA1_Update(static_cast<SHA_CTX*>(ctx), piece.data(), piece.size());
}

void digest_final(void* ctx, unsigned char (&out)[SHA_DIGEST_LENGTH]) {
  SHA1_Final(out, static_cast<SHA_CTX*>(ctx));
}

#pragma GCC diagnostic pop

}  // namespace

namespace detail {

std::size_t hash_bytes(std::span<const std::uint8_t> bytes) {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string debug_list(std::string_view type_name, std::span<const std::uint8_t> bytes,
                       bool alternate) {
  std::string out(type_name);
  if (!alternate) {
    out += "([";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i > 0) out += ", ";
      out += fmt::format("{}", bytes[i]);
    }
    out += "])";
    return out;
  }
  out += "(\n    [\n";
  for (std::uint8_t b : bytes) out += fmt::format("        {},\n", b);
  out += "    ],\n)";
  return out;
}

}  // namespace detail

std::string id_length_mismatch(std::size_t expected, std::size_t got) {
  return fmt::format("OID length mismatch: expected {}, got {}", expected, got);
}

// ---- Oid ----------------------------------------------------------------------------------------

std::optional<Oid> Oid::from_bytes(std::string_view bytes) { return id_from_bytes<Oid>(bytes); }

std::optional<Oid> Oid::from_hex(std::string_view hex) {
  if (hex.size() != 2 * kSize) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < kSize; ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return Oid(out);
}

std::string Oid::to_hex() const {
  std::string out(2 * kSize, '0');
  for (std::size_t i = 0; i < kSize; ++i) {
    out[2 * i] = kHexDigits[bytes_[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes_[i] & 0xF];
  }
  return out;
}

std::string Oid::debug_string(bool alternate) const {
  return detail::debug_list("Oid", bytes_, alternate);
}

vcs::Oid Oid::to_wire() const {
  vcs::Oid out;
  to_wire(&out);
  return out;
}

void Oid::to_wire(vcs::Oid* out) const { out->set_value(byte_string()); }

std::expected<Oid, std::string> Oid::from_wire(const vcs::Oid& message) {
  return id_from_wire<Oid>(message);
}

std::string CommitId::debug_string(bool alternate) const {
  return detail::debug_list("CommitId", bytes_, alternate);
}

std::string TreeId::debug_string(bool alternate) const {
  return detail::debug_list("TreeId", bytes_, alternate);
}

// ---- ChangeId -----------------------------------------------------------------------------------

std::string ChangeIdParseError::to_string() const {
  if (kind == Kind::WrongLength) return fmt::format("expected {} bytes, got {}", expected, got);
  std::string out = "invalid character: ";
  append_utf8(out, character);
  return out;
}

std::optional<ChangeId> ChangeId::from_bytes(std::string_view bytes) {
  return id_from_bytes<ChangeId>(bytes);
}

std::expected<ChangeId, ChangeIdParseError> ChangeId::parse(std::string_view text) {
  if (text.size() != 2 * kSize) {
    return std::unexpected(ChangeIdParseError::wrong_length(text.size() / 2));
  }
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < kFirstLetter || b > kLastLetter) {
      return std::unexpected(ChangeIdParseError::invalid_character(b));
    }
  }
  Bytes out;
  for (std::size_t i = 0; i < kSize; ++i) {
    const auto hi = kLastLetter - static_cast<unsigned char>(text[2 * i]);
    const auto lo = kLastLetter - static_cast<unsigned char>(text[2 * i + 1]);
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return ChangeId(out);
}

std::string ChangeId::to_string() const {
  std::string out(2 * kSize, 'z');
  for (std::size_t i = 0; i < kSize; ++i) {
    out[2 * i] = static_cast<char>(kLastLetter - (bytes_[i] >> 4));
    out[2 * i + 1] = static_cast<char>(kLastLetter - (bytes_[i] & 0xF));
  }
  return out;
}

std::string ChangeId::debug_string(bool alternate) const {
  return detail::debug_list("ChangeId", bytes_, alternate);
}

vcs::ChangeId ChangeId::to_wire() const {
  vcs::ChangeId out;
  to_wire(&out);
  return out;
}

void ChangeId::to_wire(vcs::ChangeId* out) const { out->set_value(byte_string()); }

std::expected<ChangeId, std::string> ChangeId::from_wire(const vcs::ChangeId& message) {
  return id_from_wire<ChangeId>(message);
}

// ---- blob ids -----------------------------------------------------------------------------------

BlobOidHasher::BlobOidHasher(std::uint64_t size) : ctx_(new_blob_digest(size)) {}

BlobOidHasher::~BlobOidHasher() { delete static_cast<SHA_CTX*>(ctx_); }

void BlobOidHasher::update(std::string_view piece) {
  if (ctx_ == nullptr || piece.empty()) return;
  digest_update(ctx_, piece);
}

Oid BlobOidHasher::finish() {
  Oid::Bytes out{};
  if (ctx_ == nullptr) return Oid(out);
  unsigned char digest[SHA_DIGEST_LENGTH];
  static_assert(SHA_DIGEST_LENGTH == Oid::kSize);
  digest_final(ctx_, digest);
  std::copy(digest, digest + Oid::kSize, out.begin());
  delete static_cast<SHA_CTX*>(ctx_);
  ctx_ = nullptr;
  return Oid(out);
}

Oid blob_oid(std::string_view content) {
  BlobOidHasher hasher(content.size());
  hasher.update(content);
  return hasher.finish();
}

// ---- test output --------------------------------------------------------------------------------

void PrintTo(const Oid& id, std::ostream* os) { *os << id.to_hex(); }
void PrintTo(const CommitId& id, std::ostream* os) { *os << "commit " << id.to_hex(); }
void PrintTo(const TreeId& id, std::ostream* os) { *os << "tree " << id.to_hex(); }
void PrintTo(const ChangeId& id, std::ostream* os) { *os << id.to_string(); }
void PrintTo(const ChangeIdParseError& error, std::ostream* os) { *os << error.to_string(); }

}  // namespace tulv::client
