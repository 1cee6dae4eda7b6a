#pragma once

// The glob language of ignore rules: `*`, `?`, bracket expressions (ranges, `!` or `^`
// negation, `[:class:]` names) and backslash escapes, with the `**` forms that cross directory
// separators. Matching is bytewise and case-sensitive.
//
// Pure functions; safe from any thread.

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

}  // namespace tulv::data
