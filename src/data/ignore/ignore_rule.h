#pragma once

// One line of an ignore file, parsed: the gitignore line syntax.
//
//   - An empty line, a line of spaces only and a line starting with "#" hold no rule.
//   - Trailing spaces are cut unless escaped with a backslash ("a\ " keeps one space).
//   - A leading "!" negates the rule (a whitelist rule); "\!" and "\#" start a literal "!"/"#".
//   - A trailing "/" makes the rule match directories only, and is not part of the pattern.
//   - A pattern without any other "/" matches the last component of a path at any depth; one
//     with a "/" at the start or inside is anchored to the directory the rules belong to.
//
// Refused lines are those whose pattern is malformed such that it could never match anything:
// a NUL byte (no path holds one), an empty pattern ("!", "/", "!/"), a final backslash that
// escapes nothing, or a bracket expression naming an unknown "[:class:]". Refusing them changes
// no answer; it makes the mistake visible where rules are logged. An unclosed "[" is accepted
// and matches nothing, as in the reference syntax.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tulv::data {

struct IgnoreRuleError {
  enum class Kind {
    kNulByte,
    kEmptyPattern,
    kDanglingEscape,
    kUnknownClass,
    // A matcher root that is not an absolute directory text ending in "/".
    kBadRoot,
  };
  Kind kind;
  // The refused line (or root) as given.
  std::string text;

  // "empty pattern in ignore rule \"!\"" and the like.
  std::string to_string() const;
  // The form logged in `err` fields: "EmptyPattern { text: \"!\" }".
  std::string debug_string() const;

  friend bool operator==(const IgnoreRuleError&, const IgnoreRuleError&) = default;
};

struct IgnoreRule {
  // The glob, without the "!", the trailing "/" and one leading "/".
  std::string pattern;
  bool negated = false;
  bool dir_only = false;
  // No "/" in the pattern: tested against the last path component only.
  bool basename_only = false;
  // Bytes at the start of `pattern` before its first special character ("*?[\").
  std::uint32_t literal_prefix = 0;
  // The 1-based number of the line among all lines given to the builder.
  std::uint32_t line = 0;

  bool is_literal() const { return literal_prefix == pattern.size(); }
  // "*suffix" with no other special character: a basename test by suffix.
  bool is_suffix() const;
};

// Parses one line (without its line end). No rule for blank and comment lines.
std::expected<std::optional<IgnoreRule>, IgnoreRuleError> parse_ignore_line(std::string_view line,
                                                                            std::uint32_t number);

// Whether `rule` matches `path` (relative to the directory its rules belong to, components
// joined by "/", not empty). `is_dir` says whether `path` is a directory.
bool ignore_rule_matches(const IgnoreRule& rule, std::string_view path, std::string_view basename,
                         bool is_dir);

}  // namespace tulv::data
