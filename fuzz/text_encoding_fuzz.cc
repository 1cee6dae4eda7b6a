// Feeds arbitrary bytes to the text encodings of `readText`, `writeText` and `appendText`, both
// as file content and as text.
//
// Input: one byte choosing the encoding name (or none), then the data. Besides running clean,
// every conversion is checked against a plain reference: what file content reads as must write
// back to the same bytes, a text is accepted exactly when the reference accepts it and then
// reads back as itself (hexadecimal in lower case), and output sizes are as documented.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "napi/encoding.h"

namespace {

using tulv::napi::Encoding;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The code points of `text` when it is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF), decoded the long way; nullopt otherwise.
std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    int length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
      length = 1;
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      length = 2;
      cp = b0 & 0x1F;
      min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      length = 3;
      cp = b0 & 0x0F;
      min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      length = 4;
      cp = b0 & 0x07;
      min = 0x10000;
    } else {
      return std::nullopt;
    }
    if (i + static_cast<std::size_t>(length) > text.size()) return std::nullopt;
    for (int k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += static_cast<std::size_t>(length);
  }
  return out;
}

bool all_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string ref_base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = 0;
    const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    for (std::size_t k = 0; k < 3; ++k) {
      group <<= 8;
      if (k < n) group |= static_cast<unsigned char>(bytes[i + k]);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out.push_back(k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=');
    }
  }
  return out;
}

// The bytes a canonical Base64 text stands for: decoded leniently, then accepted only when
// encoding them gives the text back.
std::optional<std::string> ref_base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string_view body = text;
  std::size_t padding = 0;
  while (padding < 2 && body.ends_with('=')) {
    body.remove_suffix(1);
    ++padding;
  }
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : body) {
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    if (c >= '0' && c <= '9') value = c - '0' + 52;
    if (c == '+') value = 62;
    if (c == '/') value = 63;
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  if (ref_base64(out) != text) return std::nullopt;
  return out;
}

std::optional<std::string> ref_hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int pair = 0;
    for (std::size_t k = 0; k < 2; ++k) {
      const char c = text[i + k];
      int v = -1;
      if (c >= '0' && c <= '9') v = c - '0';
      if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      if (v < 0) return std::nullopt;
      pair = pair * 16 + v;
    }
    out.push_back(static_cast<char>(pair));
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// File content read in `encoding`, then written back.
void check_content(std::string_view bytes, Encoding encoding) {
  auto text = tulv::napi::bytes_to_text(std::string(bytes), encoding);
  switch (encoding) {
    case Encoding::Utf8:
      check(text.has_value() == decode_utf8(bytes).has_value());
      break;
    case Encoding::Ascii:
      check(text.has_value() == all_ascii(bytes));
      break;
    case Encoding::Latin1: {
      check(text.has_value());
      // One character per byte, each of the byte's own code.
      const auto cps = decode_utf8(*text);
      check(cps && cps->size() == bytes.size());
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        check((*cps)[i] == static_cast<unsigned char>(bytes[i]));
      }
      break;
    }
    case Encoding::Base64:
      check(text && *text == ref_base64(bytes));
      break;
    case Encoding::Hex:
      check(text && text->size() == 2 * bytes.size() && *text == lower(*text));
      break;
  }
  if (!text) {
    check(text.error().code == "GenericFailure" && !text.error().message.empty());
    return;
  }
  // What was read writes back to the same bytes.
  auto back = tulv::napi::text_to_bytes(*text, encoding);
  check(back && *back == bytes);
}

// A text written in `encoding`, then read back.
void check_text(std::string_view text, Encoding encoding) {
  auto bytes = tulv::napi::text_to_bytes(std::string(text), encoding);
  std::optional<std::string> want;
  switch (encoding) {
    case Encoding::Utf8:
      want = std::string(text);
      break;
    case Encoding::Ascii:
      if (all_ascii(text)) want = std::string(text);
      break;
    case Encoding::Latin1: {
      const auto cps = decode_utf8(text);
      bool fits = cps.has_value();
      std::string out;
      if (cps) {
        for (const char32_t cp : *cps) {
          if (cp > 0xFF) fits = false;
          out.push_back(static_cast<char>(cp));
        }
      }
      if (fits) want = out;
      break;
    }
    case Encoding::Base64:
      want = ref_base64_decode(text);
      break;
    case Encoding::Hex:
      want = ref_hex_decode(text);
      break;
  }
  check(bytes.has_value() == want.has_value());
  if (!bytes) {
    check(bytes.error().code == "GenericFailure" && !bytes.error().message.empty());
    return;
  }
  check(*bytes == *want);
  // Reading the bytes back gives the text, for Utf8 and Ascii when it was readable at all.
  auto again = tulv::napi::bytes_to_text(*bytes, encoding);
  if (encoding == Encoding::Hex) {
    check(again && *again == lower(text));
  } else if (encoding == Encoding::Utf8 && !decode_utf8(text)) {
    check(!again);
  } else {
    check(again && *again == text);
  }
}

constexpr std::string_view kNames[] = {"utf8",   "utf-8",  "ascii", "latin1",
                                       "binary", "base64", "hex"};
constexpr Encoding kEncodings[] = {Encoding::Utf8,   Encoding::Utf8,   Encoding::Ascii,
                                   Encoding::Latin1, Encoding::Latin1, Encoding::Base64,
                                   Encoding::Hex};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t pick = data[0] % 8;

  // A name is accepted exactly when it is one of the seven, matched case-sensitively.
  std::optional<std::string_view> name;
  Encoding encoding = Encoding::Utf8;
  if (pick < 7) {
    name = kNames[pick];
    encoding = kEncodings[pick];
  }
  auto chosen = tulv::napi::encoding_from_name(name);
  check(chosen && *chosen == encoding);
  const std::string_view as_name = input.substr(0, 16);
  bool known = false;
  for (const auto n : kNames) known = known || n == as_name;
  auto by_text = tulv::napi::encoding_from_name(as_name);
  check(by_text.has_value() == known);

  check_content(input, encoding);
  check_text(input, encoding);

  // The named entry points agree with the enum ones.
  auto a = tulv::napi::bytes_to_text(std::string(input), name);
  auto b = tulv::napi::bytes_to_text(std::string(input), encoding);
  check(a.has_value() == b.has_value() && (!a || *a == *b));
  auto c = tulv::napi::text_to_bytes(std::string(input), name);
  auto d = tulv::napi::text_to_bytes(std::string(input), encoding);
  check(c.has_value() == d.has_value() && (!c || *c == *d));
  return 0;
}
