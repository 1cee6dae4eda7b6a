#include "data/ignore/glob_match.h"

#include <cstddef>

namespace tulv::data {

namespace {

// The classes are ASCII-only: a byte at or above 0x80 belongs to none of them, so that the
// answer never depends on the process locale.
bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alpha(unsigned char c) { return is_upper(c) || is_lower(c); }
bool is_alnum(unsigned char c) { return is_alpha(c) || is_digit(c); }
bool is_xdigit(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }
bool is_cntrl(unsigned char c) { return c < 0x20 || c == 0x7f; }
bool is_print(unsigned char c) { return c >= 0x20 && c < 0x7f; }
bool is_graph(unsigned char c) { return c > 0x20 && c < 0x7f; }
bool is_punct(unsigned char c) { return is_graph(c) && !is_alnum(c); }

enum class ClassTest { kMatch, kNoMatch, kUnknown };

ClassTest class_contains(std::string_view name, unsigned char c) {
  bool in;
  if (name == "alnum") {
    in = is_alnum(c);
  } else if (name == "alpha") {
    in = is_alpha(c);
  } else if (name == "blank") {
    in = is_blank(c);
  } else if (name == "cntrl") {
    in = is_cntrl(c);
  } else if (name == "digit") {
    in = is_digit(c);
  } else if (name == "graph") {
    in = is_graph(c);
  } else if (name == "lower") {
    in = is_lower(c);
  } else if (name == "print") {
    in = is_print(c);
  } else if (name == "punct") {
    in = is_punct(c);
  } else if (name == "space") {
    in = is_space(c);
  } else if (name == "upper") {
    in = is_upper(c);
  } else if (name == "xdigit") {
    in = is_xdigit(c);
  } else {
    return ClassTest::kUnknown;
  }
  return in ? ClassTest::kMatch : ClassTest::kNoMatch;
}

// Outcomes of matching a pattern suffix against a text suffix. `kAbortAll` and
// `kAbortToStarStar` cut the backtracking short: no other split of the text can match at all
// (all), or none can unless a `**` further up crosses one more separator (to-star-star).
enum class Result { kMatch, kNoMatch, kAbortAll, kAbortToStarStar };

class Glob {
 public:
  Glob(std::string_view pattern, std::string_view text, GlobMode mode)
      : p_(pattern), t_(text), path_mode_(mode == GlobMode::kPath) {}

  Result run() const { return match(0, 0); }

  // Scans the bracket expression opening at `pi` (which indexes the '['). `t_ch` is the text
  // byte it is tested against, `have_text` whether there is one. On return `pi` indexes the
  // closing ']'. kMatch: `t_ch` is in the set; kNoMatch: it is not; kAbortAll: the expression
  // is unclosed or names an unknown class, so the pattern can match nothing.
  Result bracket(std::size_t& pi, unsigned char t_ch, bool* unknown_class = nullptr) const {
    unsigned char p_ch = pat(++pi);
    const bool negated = p_ch == '!' || p_ch == '^';
    if (negated) p_ch = pat(++pi);
    unsigned char prev_ch = 0;
    bool matched = false;
    // The first member may be ']' itself: the test for the end comes after it.
    do {
      if (pi >= p_.size()) return Result::kAbortAll;
      if (p_ch == '\\') {
        if (++pi >= p_.size()) return Result::kAbortAll;
        p_ch = pat(pi);
        if (t_ch == p_ch) matched = true;
      } else if (p_ch == '-' && prev_ch != 0 && pi + 1 < p_.size() && pat(pi + 1) != ']') {
        p_ch = pat(++pi);
        if (p_ch == '\\') {
          if (++pi >= p_.size()) return Result::kAbortAll;
          p_ch = pat(pi);
        }
        if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
        p_ch = 0;  // a range end cannot start another range
      } else if (p_ch == '[' && pat(pi + 1) == ':') {
        const std::size_t name_start = pi + 2;
        std::size_t end = name_start;
        while (end < p_.size() && pat(end) != ']') ++end;
        if (end >= p_.size()) return Result::kAbortAll;
        if (end == name_start || pat(end - 1) != ':') {
          // Not a "[:name:]": the '[' is an ordinary member and the scan resumes after it.
          if (t_ch == '[') matched = true;
          p_ch = '[';
        } else {
          const std::string_view name = p_.substr(name_start, end - 1 - name_start);
          switch (class_contains(name, t_ch)) {
            case ClassTest::kMatch:
              matched = true;
              break;
            case ClassTest::kNoMatch:
              break;
            case ClassTest::kUnknown:
              if (unknown_class != nullptr) *unknown_class = true;
              return Result::kAbortAll;
          }
          pi = end;
          p_ch = 0;
        }
      } else if (t_ch == p_ch) {
        matched = true;
      }
      prev_ch = p_ch;
      p_ch = pat(++pi);
    } while (p_ch != ']' || pi >= p_.size());
    if (matched == negated || (path_mode_ && t_ch == '/')) return Result::kNoMatch;
    return Result::kMatch;
  }

 private:
  // A byte of the pattern or of the text, 0 past the end.
  unsigned char pat(std::size_t i) const {
    return i < p_.size() ? static_cast<unsigned char>(p_[i]) : 0;
  }
  unsigned char txt(std::size_t i) const {
    return i < t_.size() ? static_cast<unsigned char>(t_[i]) : 0;
  }
  static bool is_special(unsigned char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

  Result match(std::size_t pi, std::size_t ti) const {
    while (pi < p_.size()) {
      unsigned char p_ch = pat(pi);
      const unsigned char t_ch = txt(ti);
      if (ti >= t_.size() && p_ch != '*') return Result::kAbortAll;
      switch (p_ch) {
        case '\\':
          // A final lone backslash compares against the end, which no text byte equals.
          if (++pi >= p_.size() || t_ch != pat(pi)) return Result::kNoMatch;
          break;
        case '?':
          if (path_mode_ && t_ch == '/') return Result::kNoMatch;
          break;
        case '[': {
          const Result r = bracket(pi, t_ch);
          if (r != Result::kMatch) return r;
          break;
        }
        case '*':
          return star(pi, ti);
        default:
          if (t_ch != p_ch) return Result::kNoMatch;
          break;
      }
      ++pi;
      ++ti;
    }
    return ti >= t_.size() ? Result::kMatch : Result::kNoMatch;
  }

  // `pi` indexes a '*' of the pattern, `ti` the text position it starts at.
  Result star(std::size_t pi, std::size_t ti) const {
    bool match_slash;
    if (pat(++pi) == '*') {
      const std::size_t first = pi - 1;
      while (pat(++pi) == '*') {
      }
      const bool starts_component = first == 0 || pat(first - 1) == '/';
      const bool ends_component =
          pi >= p_.size() || pat(pi) == '/' || (pat(pi) == '\\' && pat(pi + 1) == '/');
      if (path_mode_ && starts_component && ends_component) {
        // "**/" may stand for no directory at all: "a/**/b" matches "a/b".
        if (pat(pi) == '/' && match(pi + 1, ti) == Result::kMatch) return Result::kMatch;
        match_slash = true;
      } else {
        match_slash = !path_mode_;
      }
    } else {
      match_slash = !path_mode_;
    }
    if (pi >= p_.size()) {
      // A trailing star takes the rest of the text, within one component unless it may cross.
      if (!match_slash && t_.find('/', ti) != std::string_view::npos) return Result::kNoMatch;
      return Result::kMatch;
    }
    if (!match_slash && pat(pi) == '/') {
      // One star before a separator takes the rest of the current component.
      const std::size_t slash = t_.find('/', ti);
      if (slash == std::string_view::npos) return Result::kNoMatch;
      return match(pi + 1, slash + 1);
    }
    while (ti < t_.size()) {
      const unsigned char next = pat(pi);
      if (!is_special(next)) {
        // A literal follows the star: whatever precedes its next occurrence is the star's.
        while (ti < t_.size() && (match_slash || txt(ti) != '/') && txt(ti) != next) ++ti;
        if (ti >= t_.size() || txt(ti) != next) return Result::kNoMatch;
      }
      const Result r = match(pi, ti);
      if (r != Result::kNoMatch) {
        if (!match_slash || r != Result::kAbortToStarStar) return r;
      } else if (!match_slash && txt(ti) == '/') {
        return Result::kAbortToStarStar;
      }
      ++ti;
    }
    return Result::kAbortAll;
  }

  std::string_view p_;
  std::string_view t_;
  bool path_mode_;
};

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text, GlobMode mode) {
  return Glob(pattern, text, mode).run() == Result::kMatch;
}

bool glob_classes_known(std::string_view pattern) {
  // Walks the pattern's brackets as the matcher parses them (a '[' after a backslash is a
  // plain byte). Every match passes through every bracket, so one bad name spoils the pattern.
  const Glob glob(pattern, {}, GlobMode::kPath);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      ++i;
    } else if (pattern[i] == '[') {
      bool unknown_class = false;
      if (glob.bracket(i, 'a', &unknown_class) == Result::kAbortAll) {
        // An unclosed expression is accepted; it only keeps the pattern from matching.
        return !unknown_class;
      }
    }
  }
  return true;
}

GlobFilter glob_filter(std::string_view pattern) {
  GlobFilter f;
  const Glob glob(pattern, {}, GlobMode::kPath);
  auto literal = [&](unsigned char c) {
    if (c != '/') f.required |= glob_byte_bit(c);
    f.last_byte = c;
  };
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const auto c = static_cast<unsigned char>(pattern[i]);
    switch (c) {
      case '\\':
        if (++i >= pattern.size()) return GlobFilter{.can_match = false};
        literal(static_cast<unsigned char>(pattern[i]));
        break;
      case '*':
      case '?':
        f.last_byte = -1;
        break;
      case '[':
        if (glob.bracket(i, 'a') == Result::kAbortAll) return GlobFilter{.can_match = false};
        f.last_byte = -1;
        break;
      default:
        literal(c);
        break;
    }
  }
  return f;
}

}  // namespace tulv::data
