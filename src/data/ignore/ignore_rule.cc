/*
 * Parses one ignore line into a rule and tests a rule against a path. Parsing strips the markers
 * in a fixed order (trailing spaces, "!", the last "/", one leading "/") and records each as a
 * flag, then measures the literal start of what remains. Matching relies on that length to compare
 * plain bytes directly and hands only the rest to the glob matcher.
 */
#include "data/ignore/ignore_rule.h"

#include <fmt/format.h>

#include "data/ignore/glob_match.h"

namespace tulv::data {

namespace {

// A backslash counts as special, so an escaped pattern is never taken as literal and its escapes
// are left to the glob matcher.
bool is_special(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

std::string_view kind_name(IgnoreRuleError::Kind kind) {
  switch (kind) {
    case IgnoreRuleError::Kind::kNulByte:
      return "NulByte";
    case IgnoreRuleError::Kind::kEmptyPattern:
      return "EmptyPattern";
    case IgnoreRuleError::Kind::kDanglingEscape:
      return "DanglingEscape";
    case IgnoreRuleError::Kind::kUnknownClass:
      return "UnknownClass";
    case IgnoreRuleError::Kind::kBadRoot:
      return "BadRoot";
  }
  return "Unknown";
}

// Cuts unescaped trailing spaces. A backslash protects the byte after it; a final backslash
// protects nothing and stops the cut.
std::string_view trim_trailing_spaces(std::string_view line) {
  // `keep` is where the current run of unescaped spaces began. For "a\" followed by two spaces,
  // the first space is skipped with its backslash and the second starts a run at 3, so one space
  // survives.
  std::size_t keep = line.size();
  bool in_run = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (!in_run) keep = i;
      in_run = true;
    } else if (line[i] == '\\') {
      if (++i >= line.size()) return line;
      in_run = false;
    } else {
      in_run = false;
    }
  }
  return in_run ? line.substr(0, keep) : line;
}

bool has_dangling_escape(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Bytes are consumed in pairs after a backslash: two at the end are an escaped backslash,
    // three leave the last one dangling.
    if (pattern[i] == '\\' && ++i >= pattern.size()) return true;
  }
  return false;
}

}  // namespace

std::string IgnoreRuleError::to_string() const {
  switch (kind) {
    case Kind::kNulByte:
      // The {:?} format quotes and escapes the text, so a NUL or other control byte stays visible
      // in the message.
      return fmt::format("ignore rule {:?} contains a NUL byte", text);
    case Kind::kEmptyPattern:
      return fmt::format("empty pattern in ignore rule {:?}", text);
    case Kind::kDanglingEscape:
      return fmt::format("ignore rule {:?} ends in a backslash that escapes nothing", text);
    case Kind::kUnknownClass:
      return fmt::format("ignore rule {:?} names an unknown character class", text);
    case Kind::kBadRoot:
      return fmt::format("ignore matcher root {:?} is not a directory text ending in \"/\"", text);
  }
  return "invalid ignore rule";
}

std::string IgnoreRuleError::debug_string() const {
  return fmt::format("{} {{ text: {:?} }}", kind_name(kind), text);
}

bool IgnoreRule::is_suffix() const {
  if (pattern.empty() || pattern[0] != '*') return false;
  for (std::size_t i = 1; i < pattern.size(); ++i) {
    if (is_special(pattern[i])) return false;
  }
  return true;
}

std::expected<std::optional<IgnoreRule>, IgnoreRuleError> parse_ignore_line(std::string_view line,
                                                                            std::uint32_t number) {
  // The "#" test looks at the raw first byte, so a line starting with a space and then "#" is a
  // pattern. Leading spaces are never cut.
  if (line.empty() || line[0] == '#') return std::nullopt;
  auto refuse = [&](IgnoreRuleError::Kind kind) {
    return std::unexpected(IgnoreRuleError{kind, std::string(line)});
  };
  if (line.find('\0') != std::string_view::npos) return refuse(IgnoreRuleError::Kind::kNulByte);
  std::string_view p = trim_trailing_spaces(line);
  if (p.empty()) return std::nullopt;

  IgnoreRule rule;
  rule.line = number;
  // For "!/build/" the "!" goes first, then the last "/" sets `dir_only`, and "/build" remains. It
  // still holds a "/", so it is anchored, and the stored pattern is "build".
  if (p[0] == '!') {
    rule.negated = true;
    p.remove_prefix(1);
  }
  if (!p.empty() && p.back() == '/') {
    rule.dir_only = true;
    p.remove_suffix(1);
  }
  if (p.empty()) return refuse(IgnoreRuleError::Kind::kEmptyPattern);
  // Must be decided before the leading "/" is dropped; otherwise "/a.o" would turn into "a.o" and
  // match at any depth.
  rule.basename_only = p.find('/') == std::string_view::npos;
  if (!rule.basename_only && p[0] == '/') p.remove_prefix(1);
  // Checked after the trailing "/" is cut, since the cut can expose a backslash: "a\/" becomes
  // "a\" and is refused.
  if (has_dangling_escape(p)) return refuse(IgnoreRuleError::Kind::kDanglingEscape);
  if (!glob_classes_known(p)) return refuse(IgnoreRuleError::Kind::kUnknownClass);

  rule.pattern = std::string(p);
  std::size_t literal = 0;
  while (literal < p.size() && !is_special(p[literal])) ++literal;
  rule.literal_prefix = static_cast<std::uint32_t>(literal);
  return rule;
}

bool ignore_rule_matches(const IgnoreRule& rule, std::string_view path, std::string_view basename,
                         bool is_dir) {
  if (rule.dir_only && !is_dir) return false;
  const std::string_view pattern = rule.pattern;
  if (rule.basename_only) {
    if (rule.is_literal()) return basename == pattern;
    // "*.o" becomes a test for the ending ".o". A lone "*" has an empty suffix, so it matches
    // every basename.
    if (rule.is_suffix()) return basename.ends_with(pattern.substr(1));
    const std::string_view head = pattern.substr(0, rule.literal_prefix);
    if (!basename.starts_with(head)) return false;
    // Only the part after the literal head is globbed: "lib*.a" against "libz.a" compares "lib"
    // directly, then matches "*.a" with "z.a".
    return glob_match(pattern.substr(head.size()), basename.substr(head.size()),
                      GlobMode::kAnyByte);
  }
  // The literal head must equal the path's head; the rest is globbed, or must be empty too.
  const std::size_t prefix = rule.literal_prefix;
  if (path.size() < prefix || path.substr(0, prefix) != pattern.substr(0, prefix)) return false;
  if (prefix == pattern.size()) return path.size() == prefix;
  return glob_match(pattern.substr(prefix), path.substr(prefix), GlobMode::kPath);
}

}  // namespace tulv::data
