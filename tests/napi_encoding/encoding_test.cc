/*
 * Checks conversion between text and bytes under a named encoding, in both directions. Each
 * direction has a table of cases that one shared runner feeds through a lambda, comparing either
 * the output or the rejection. The remaining tests look up names without converting, send random
 * bytes to text and back, and sweep the base64 alphabet for last characters that carry stray bits.
 */
#include "napi/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tulv::napi {
namespace {

using namespace std::string_literals;

// One conversion: the encoding name (absent when nullopt), the input, and either the output or
// the rejection message (the code is always "GenericFailure").
struct Case {
  // Absent and empty are different cases: nullopt selects UTF-8, while "" is refused as an
  // unsupported name.
  std::optional<std::string> name;
  std::string input;
  std::string output;
  // Empty means the conversion must succeed; otherwise output is not compared, so rejecting rows
  // leave it empty.
  std::string error;
};

std::string show(const std::optional<std::string>& name) {
  return name ? "'" + *name + "'" : "absent";
}

// ASSERT_* returns from the function it stands in, which must therefore be void: a row that
// succeeds or fails against expectation ends the table, while a wrong output or message lets later
// rows run.
template <typename Convert>
void run_table(const std::vector<Case>& cases, Convert convert) {
  for (const Case& c : cases) {
    std::optional<std::string_view> name;
    if (c.name) name = *c.name;
    auto got = convert(c.input, name);
    // The byte count tells apart inputs whose NUL or newline would not show in the printed text.
    SCOPED_TRACE("encoding " + show(c.name) + ", input of " + std::to_string(c.input.size()) +
                 " bytes: " + c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.output);
    } else {
      ASSERT_FALSE(got.has_value()) << "got output " << *got;
      EXPECT_EQ(got.error().message, c.error);
      EXPECT_EQ(got.error().code, "GenericFailure");
    }
  }
}

const std::string kNonAscii = "invalid ascii: string contains non-ASCII characters";
const std::string kNotLatin1 = "invalid latin1: string contains characters outside Latin-1 range";
const std::string kBadBase64 = "invalid base64: invalid base64 string";
const std::string kBadHex = "invalid hex: invalid hex string";

TEST(TextToBytes, Table) {
  // The s suffix keeps a literal's full length; without it the string would end at the first NUL.
  // In the base64 rows, k is 36 (100100) and l is 37 (100101), so "aGk=" decodes while "aGl=" has
  // a non-zero bit left over after two bytes.
  const std::vector<Case> cases = {
      // UTF-8 is the text's own bytes, NUL and byte-order mark included, none added.
      {std::nullopt, "h\xE2\x82\xAC", "h\xE2\x82\xAC", ""},
      {"utf8", "a\0b"s, "a\0b"s, ""},
      {"utf-8", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx", ""},
      {"utf8", "", "", ""},
      {"ascii", "abc\x7F", "abc\x7F", ""},
      {"ascii", "caf\xC3\xA9", "", kNonAscii},
      // Latin-1: one byte per character up to U+00FF.
      {"latin1", "\xC3\xA9", "\xE9", ""},
      {"binary", "\xC3\xA9", "\xE9", ""},
      {"latin1", "a\xC2\x80\xC3\xBF\0"s, "a\x80\xFF\0"s, ""},
      {"latin1", "", "", ""},
      {"latin1", "\xE2\x82\xAC", "", kNotLatin1},
      {"binary", "ok\xC4\x80", "", kNotLatin1},
      {"latin1", "\xF0\x9F\x98\x80", "", kNotLatin1},
      {"latin1", "a\xC3", "", kNotLatin1},
      // Base64: canonical standard alphabet only.
      {"base64", "aGk=", "hi", ""},
      {"base64", "aGlk", "hid", ""},
      {"base64", "AA==", "\0"s, ""},
      {"base64", "AAE=", "\0\x01"s, ""},
      {"base64", "+/+/", "\xFB\xFF\xBF", ""},
      {"base64", "aGlkaGk=", "hidhi", ""},
      {"base64", "", "", ""},
      {"base64", "aGk", "", kBadBase64},
      {"base64", "aGl=", "", kBadBase64},
      {"base64", "AB==", "", kBadBase64},
      {"base64", "AAB=", "", kBadBase64},
      {"base64", "aGk=\n", "", kBadBase64},
      {"base64", "aG\nk", "", kBadBase64},
      {"base64", " aGk=", "", kBadBase64},
      {"base64", "aGk=aGk=", "", kBadBase64},
      {"base64", "aGlk====", "", kBadBase64},
      {"base64", "A===", "", kBadBase64},
      {"base64", "====", "", kBadBase64},
      {"base64", "aG=k", "", kBadBase64},
      {"base64", "-_-_", "", kBadBase64},
      {"base64", "aGk\0"s, "", kBadBase64},
      // Hex: either case in, pairs only.
      {"hex", "ABcd", "\xAB\xCD", ""},
      {"hex", "00ff7F", "\x00\xFF\x7F"s, ""},
      {"hex", "", "", ""},
      {"hex", "abc", "", kBadHex},
      {"hex", "0g", "", kBadHex},
      {"hex", "0x12", "", kBadHex},
      {"hex", " a", "", kBadHex},
      // Names match exactly, byte for byte.
      {"UTF8", "x", "", "unsupported encoding: 'UTF8'"},
      {"", "x", "", "unsupported encoding: ''"},
      {"utf--8", "x", "", "unsupported encoding: 'utf--8'"},
      {" hex", "00", "", "unsupported encoding: ' hex'"},
      {"Latin1", "x", "", "unsupported encoding: 'Latin1'"},
      {"ucs2", "x", "", "unsupported encoding: 'ucs2'"},
      {"base64url", "x", "", "unsupported encoding: 'base64url'"},
  };
  run_table(cases, [](const std::string& input, std::optional<std::string_view> name) {
    return text_to_bytes(input, name);
  });
}

TEST(BytesToText, Table) {
  // Input is raw bytes here and output is text. A valid start cut off by the end of input is
  // incomplete, as in E2 82 at index 1; one broken by a wrong byte is invalid, with the length of
  // the valid start: E2 82 41 gives 2. ED A0, E0 80 and F4 90 give 1 because UTF-8 does not permit
  // those second bytes after these leads.
  const std::vector<Case> cases = {
      // UTF-8: well-formed bytes unchanged; the first ill-formed spot fails with its extent.
      {std::nullopt, "\xEF\xBB\xBFhi", "\xEF\xBB\xBFhi", ""},
      {"utf8", "a\0\xF0\x9F\x98\x80"s, "a\0\xF0\x9F\x98\x80"s, ""},
      {"utf-8", "", "", ""},
      {"utf8", "\x61\xE2\x82", "", "incomplete utf-8 byte sequence from index 1"},
      {"utf8", "\xF0\x9F\x98", "", "incomplete utf-8 byte sequence from index 0"},
      {"utf8", "\xE2\x82\x41", "", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"utf8", "\xF0\x9F\x98\x41", "", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"utf8", "\xED\xA0\x80", "", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"utf8", "\xC0\x80", "", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"utf8", "\xE0\x80\x80", "", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"utf8", "\xF4\x90\x80\x80", "", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"utf8", "ab\x80", "", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"utf8", "\xFF", "", "invalid utf-8 sequence of 1 bytes from index 0"},
      // ASCII: the UTF-8 check first, then the range.
      {"ascii", "abc", "abc", ""},
      {"ascii", "caf\xC3\xA9", "", kNonAscii},
      {"ascii", "\xFF", "", "invalid ascii: invalid utf-8 sequence of 1 bytes from index 0"},
      {"ascii", "a\xE2\x82", "", "invalid ascii: incomplete utf-8 byte sequence from index 1"},
      // Latin-1 never fails.
      {"latin1", "\xE9", "\xC3\xA9", ""},
      {"binary", "\x00\x7F\x80\xFF"s, "\x00\x7F\xC2\x80\xC3\xBF"s, ""},
      {"latin1", "", "", ""},
      {"base64", "\0"s, "AA==", ""},
      {"base64", "hi", "aGk=", ""},
      {"base64", "hid", "aGlk", ""},
      {"base64", "\xFB\xFF\xBF", "+/+/", ""},
      {"base64", "", "", ""},
      {"hex", "\xAB\x01", "ab01", ""},
      {"hex", "", "", ""},
      {"UTF-8", "x", "", "unsupported encoding: 'UTF-8'"},
      {"", "x", "", "unsupported encoding: ''"},
  };
  run_table(cases, [](const std::string& input, std::optional<std::string_view> name) {
    return bytes_to_text(input, name);
  });
}

TEST(Encoding, UnsupportedNameIsRefusedBeforeAnyBytes) {
  // `readText` asks this before it touches the file.
  EXPECT_EQ(encoding_from_name(std::nullopt), Encoding::Utf8);
  EXPECT_EQ(encoding_from_name("binary"), Encoding::Latin1);
  const auto refused = encoding_from_name("utf8 ");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "unsupported encoding: 'utf8 '");
}

TEST(Encoding, BytesReadAndWrittenBackWithTheSameNameAreUnchanged) {
  // A new seed each run, printed by the checks on the way back. Replaying it needs the same sizes
  // in the same order, since one generator runs on through all of them.
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  // The sizes 0 to 5 meet each remainder modulo 3 twice, so base64 ends unpadded, with == and with
  // =.
  std::vector<std::size_t> sizes = {0, 1, 2, 3, 4, 5, 255, 256, 1000};
  // Past the base64 encoder's chunk of 3 MiB, with a partial group at the end.
  sizes.push_back((std::size_t{3} << 20) * 2 + 1);
  for (std::size_t size : sizes) {
    std::string bytes(size, '\0');
    for (char& b : bytes) b = static_cast<char>(rng());
    // UTF-8 and ASCII are not in this list because they refuse some byte strings, and random bytes
    // would run into that.
    for (const char* name : {"base64", "hex", "latin1", "binary"}) {
      auto text = bytes_to_text(bytes, std::string_view(name));
      ASSERT_TRUE(text.has_value()) << name;
      if (std::string_view(name) == "base64") {
        // Integer division rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters,
        // and 0 bytes give 0.
        EXPECT_EQ(text->size(), (size + 2) / 3 * 4);
      }
      auto back = text_to_bytes(*text, std::string_view(name));
      ASSERT_TRUE(back.has_value())
          << name << " seed " << seed << " size " << size << ": " << back.error().message;
      // Comparing inside EXPECT_TRUE keeps a failure from printing both strings, which can exceed
      // 6 MiB.
      EXPECT_TRUE(*back == bytes) << name << " seed " << seed << " size " << size;
    }
  }
}

TEST(Encoding, EveryNonCanonicalLastCharacterIsRefused) {
  // Of the 64 characters that could end "A?==" or "AA?=", only those whose bits beyond the
  // encoded bytes are zero decode; the rest must fail instead of dropping the bits.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The alphabet is in base64 order, so v is both the index and the six-bit value of the
  // character.
  for (std::size_t v = 0; v < alphabet.size(); ++v) {
    // Two characters hold 12 bits for one byte, so the low four of v must be zero: 16 (Q) decodes
    // to 01, 17 (R) is refused.
    EXPECT_EQ(base64_to_bytes("A"s + alphabet[v] + "==").has_value(), v % 16 == 0) << v;
    // Three characters hold 18 bits for two bytes, leaving two spare: 4 (E) decodes to 00 01, 5
    // (F) is refused.
    EXPECT_EQ(base64_to_bytes("AA"s + alphabet[v] + "=").has_value(), v % 4 == 0) << v;
  }
}

}  // namespace
}  // namespace tulv::napi
