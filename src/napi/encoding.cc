/*
 * Converts between JavaScript text held as UTF-8 and file bytes, in both directions, for five
 * encodings. The overloads taking a name resolve it first and forward to the overloads taking an
 * `Encoding`, whose switch picks the converter. Decoding text can fail in every encoding but
 * UTF-8, while the Latin-1, hex and Base64 forms of bytes exist for any input and so return plain
 * strings. Failures travel back as values, and the only shared data is constant.
 */
#include "napi/encoding.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "data/ignore/utf8.h"
#include "util/fault.h"

namespace tulv::napi {

namespace {

using path::JsError;

JsError unsupported(std::string_view name) {
  return JsError::generic_failure(fmt::format("unsupported encoding: '{}'", name));
}
// The encoding comes first, then the reason: a bad hex text reads "invalid hex: invalid hex
// string".
JsError invalid(std::string_view encoding, std::string_view reason) {
  return JsError::generic_failure(fmt::format("invalid {}: {}", encoding, reason));
}

constexpr std::string_view kNonAscii = "string contains non-ASCII characters";

bool all_ascii(std::string_view bytes) {
  // The cast matters where `char` is signed: bytes from 0x80 up would be negative there and pass
  // the comparison. An empty string passes.
  return std::ranges::all_of(bytes, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The value of a hexadecimal digit of either case, or -1.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // For example, 'c' gives 99 - 97 + 10 = 12.
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The RFC 4648 section 4 value of each character, -1 outside the alphabet ("=" included).
constexpr std::array<std::int8_t, 256> kBase64Values = [] {
  std::array<std::int8_t, 256> values{};
  // Zero is the value of 'A', so without this fill every character outside the alphabet would
  // decode as 'A'.
  values.fill(-1);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return values;
}();

}  // namespace

std::expected<Encoding, JsError> encoding_from_name(std::optional<std::string_view> name) {
  if (!name) return Encoding::Utf8;
  const std::string_view n = *name;
  if (n == "utf8" || n == "utf-8") return Encoding::Utf8;
  if (n == "ascii") return Encoding::Ascii;
  if (n == "latin1" || n == "binary") return Encoding::Latin1;
  if (n == "base64") return Encoding::Base64;
  if (n == "hex") return Encoding::Hex;
  return std::unexpected(unsupported(n));
}

std::expected<std::string, JsError> text_to_bytes(std::string text,
                                                  std::optional<std::string_view> name) {
  auto encoding = encoding_from_name(name);
  if (!encoding) return std::unexpected(std::move(encoding.error()));
  // Moving the text lets UTF-8 and ASCII return the caller's buffer without a copy.
  return text_to_bytes(std::move(text), *encoding);
}

std::expected<std::string, JsError> text_to_bytes(std::string text, Encoding encoding) {
  switch (encoding) {
    case Encoding::Utf8:
      return text;
    case Encoding::Ascii:
      if (!all_ascii(text)) return std::unexpected(invalid("ascii", kNonAscii));
      return text;
    case Encoding::Latin1:
      return latin1_to_bytes(text);
    case Encoding::Base64:
      return base64_to_bytes(text);
    case Encoding::Hex:
      return hex_to_bytes(text);
  }
  // Reached only by a value that is none of the enumerators, such as one cast from an integer.
  return std::unexpected(
      JsError::generic_failure(util::Fault::internal("encoding out of range").to_string()));
}

std::expected<std::string, JsError> bytes_to_text(std::string bytes,
                                                  std::optional<std::string_view> name) {
  auto encoding = encoding_from_name(name);
  if (!encoding) return std::unexpected(std::move(encoding.error()));
  return bytes_to_text(std::move(bytes), *encoding);
}

std::expected<std::string, JsError> bytes_to_text(std::string bytes, Encoding encoding) {
  switch (encoding) {
    case Encoding::Utf8:
      if (auto bad = data::utf8_error(bytes)) {
        return std::unexpected(JsError::generic_failure(std::move(*bad)));
      }
      return bytes;
    case Encoding::Ascii:
      // The UTF-8 check comes first, so malformed bytes report their own reason; valid UTF-8 such
      // as 0xC3 0xA9 passes it and is then refused as non-ASCII.
      if (auto bad = data::utf8_error(bytes)) return std::unexpected(invalid("ascii", *bad));
      if (!all_ascii(bytes)) return std::unexpected(invalid("ascii", kNonAscii));
      return bytes;
    case Encoding::Latin1:
      return bytes_to_latin1(bytes);
    case Encoding::Base64:
      return bytes_to_base64(bytes);
    case Encoding::Hex:
      return bytes_to_hex(bytes);
  }
  return std::unexpected(
      JsError::generic_failure(util::Fault::internal("encoding out of range").to_string()));
}

std::expected<std::string, JsError> latin1_to_bytes(std::string_view text) {
  std::string out;
  // Each character gives one byte and takes one or two, so the output never outgrows this.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      continue;
    }
    // U+0080 to U+00FF are the two-byte forms led by 0xC2 and 0xC3; any other lead starts a
    // character at U+0100 or above (or is not UTF-8 at all, which fails the same way).
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    // A lead at the very end has `next` 0, which fails the continuation test, so a cut-off
    // character is refused.
    if ((lead != 0xC2 && lead != 0xC3) || (next & 0xC0) != 0x80) {
      return std::unexpected(invalid("latin1", "string contains characters outside Latin-1 range"));
    }
    // For U+00E9, stored as 0xC3 0xA9: (0x03 << 6) | 0x29 = 0xE9.
    out.push_back(static_cast<char>(((lead & 0x03) << 6) | (next & 0x3F)));
    // Skips the continuation byte; the loop's own step then reaches the next lead.
    ++i;
  }
  return out;
}

std::expected<std::string, JsError> hex_to_bytes(std::string_view text) {
  const auto fail = [] { return std::unexpected(invalid("hex", "invalid hex string")); };
  // An even length also keeps the index 2 * i + 1 below inside the text.
  if (text.size() % 2 != 0) return fail();
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    // Tested before combining, because -1 has all bits set and would corrupt the byte.
    if (high < 0 || low < 0) return fail();
    out[i] = static_cast<char>((high << 4) | low);
  }
  return out;
}

std::expected<std::string, JsError> base64_to_bytes(std::string_view text) {
  const auto fail = [] { return std::unexpected(invalid("base64", "invalid base64 string")); };
  // Canonical padding makes every valid text whole groups of four.
  if (text.size() % 4 != 0) return fail();
  std::size_t padding = 0;
  // A non-empty text has at least four characters here, so reading the second to last is in range.
  // Only the last two are inspected: "T===" leaves the body "T=", which the loop refuses.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::string_view body = text.substr(0, text.size() - padding);

  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Never cleared: older bits shift out at the top, which is well defined for an unsigned type,
  // and only the low `bit_count` bits are still pending.
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (char c : body) {
    const int value = kBase64Values[static_cast<unsigned char>(c)];
    if (value < 0) return fail();  // a character outside the alphabet, "=" too early or a third "="
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    bit_count += 6;
    // At most 6 bits are pending before a character is added, so one character completes at most
    // one byte.
    if (bit_count >= 8) {
      bit_count -= 8;
      // For "TQ==", T is 19 and Q is 16, so `bits` is 1232 with 12 bits; 1232 >> 4 = 77 is 'M' and
      // the 4 bits left are zero. "TR==" leaves a 1 there and is refused below.
      out.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
    }
  }
  // What is left over lies beyond the last encoded byte and must be zero.
  if ((bits & ((1u << bit_count) - 1)) != 0) return fail();
  return out;
}

std::string bytes_to_latin1(std::string_view bytes) {
  std::string out;
  // The exact output size, as each byte from 0x80 up becomes two.
  out.reserve(bytes.size() + static_cast<std::size_t>(std::ranges::count_if(bytes, [](char c) {
                return static_cast<unsigned char>(c) >= 0x80;
              })));
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      // `b >> 6` is 2 or 3 here, giving the leads 0xC2 and 0xC3 that `latin1_to_bytes` accepts:
      // 0xE9 becomes 0xC3 0xA9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

std::string bytes_to_hex(std::string_view bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Unsigned, so that the shift below cannot yield a negative index into the digits.
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0F];
  }
  return out;
}

std::string bytes_to_base64(std::string_view bytes) {
  // The library encoder takes an int length, so large inputs go in whole groups of three bytes.
  constexpr std::size_t kChunk = std::size_t{3} << 20;
  // Dividing before multiplying rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
  // Empty input skips the loop and stays empty.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  std::size_t written = 0;
  for (std::size_t offset = 0; offset < bytes.size(); offset += kChunk) {
    // Only the last chunk can be other than a multiple of three, so padding appears only at the
    // end of the text.
    const std::size_t n = std::min(kChunk, bytes.size() - offset);
    // Each call also writes a terminating zero, which lands on the next chunk's first character
    // or on the string's own terminator.
    written += static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data() + written),
        reinterpret_cast<const unsigned char*>(bytes.data() + offset), static_cast<int>(n)));
  }
  return out;
}

}  // namespace tulv::napi
