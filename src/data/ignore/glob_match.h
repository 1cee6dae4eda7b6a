#pragma once

// The glob language of ignore rules: `*`, `?`, bracket expressions (ranges, `!` or `^`
// negation, `[:class:]` names) and backslash escapes, with the `**` forms that cross directory
// separators. Matching is bytewise and case-sensitive.
//
// Pure functions; safe from any thread.

#include <cstdint>
#include <string_view>

namespace tulv::data {

enum class GlobMode {
  // `*`, `?` and brackets match `/` like any other byte (used on a single path component).
  kAnyByte,
  // `*`, `?` and brackets never match `/`; `**` between separators (or at either end) matches
  // any number of whole components.
  kPath,
};

// Whether `text` as a whole matches `pattern`.
bool glob_match(std::string_view pattern, std::string_view text, GlobMode mode);

// Whether every bracket expression of `pattern` that names a `[:class:]` names a known one. A
// pattern with an unknown class can never match anything.
bool glob_classes_known(std::string_view pattern);

// Necessary conditions for a text to match a pattern, cheap to test before matching.
struct GlobFilter {
  // False when nothing can match (an unclosed bracket, an unknown class, a final lone
  // backslash).
  bool can_match = true;
  // The byte every matching text ends with, or -1 when the pattern ends in a glob.
  int last_byte = -1;
  // Bytes every matching text contains, as a set of `glob_byte_bit`s. "/" is left out: "**/"
  // may stand for no directory.
  std::uint64_t required = 0;
};

GlobFilter glob_filter(std::string_view pattern);

inline std::uint64_t glob_byte_bit(unsigned char c) { return std::uint64_t{1} << (c & 63); }

// The set of `glob_byte_bit`s of the bytes of `text`.
inline std::uint64_t glob_byte_bits(std::string_view text) {
  std::uint64_t bits = 0;
  for (const char c : text) bits |= glob_byte_bit(static_cast<unsigned char>(c));
  return bits;
}

}  // namespace tulv::data
