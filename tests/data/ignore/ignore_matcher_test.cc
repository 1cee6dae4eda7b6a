/*
 * Checks ignore rules from a single line up to a whole matcher. Lines are parsed on their own, or
 * fed in order to a builder that turns them into a matcher for one root directory. The matcher
 * then answers for a path relative to that root, or for an absolute path together with its
 * parents. Rule order affects the answer, so the tables list rules in the order they are added.
 */
#include "data/ignore/ignore_matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/ignore/ignore_rule.h"

namespace tulv::data {
namespace {

// Refused lines are dropped here because the result of add_line is ignored. A root that the
// builder refuses makes value() throw.
IgnoreMatcher build(const std::vector<std::string>& lines, std::string root = "/tulv/") {
  IgnoreMatcherBuilder b(std::move(root));
  for (const auto& l : lines) (void)b.add_line(l);
  return std::move(b).build().value();
}

TEST(IgnoreRule, RefusesOnlyLinesThatCouldNeverMatch) {
  struct Case {
    std::string line;
    std::optional<IgnoreRuleError::Kind> refused;
  };
  // An empty refused means the line must parse, which includes blank lines and comments. The NUL
  // case passes its length because a plain literal would end at the NUL and leave just "a".
  const Case cases[] = {
      {"!", IgnoreRuleError::Kind::kEmptyPattern},
      {"/", IgnoreRuleError::Kind::kEmptyPattern},
      {"!/", IgnoreRuleError::Kind::kEmptyPattern},
      {"!   ", IgnoreRuleError::Kind::kEmptyPattern},
      {"foo\\", IgnoreRuleError::Kind::kDanglingEscape},
      {"foo\\/", IgnoreRuleError::Kind::kDanglingEscape},
      {"[[:bogus:]]", IgnoreRuleError::Kind::kUnknownClass},
      {std::string("a\0b", 3), IgnoreRuleError::Kind::kNulByte},
      {"foo\\\\", std::nullopt},  // an escaped backslash
      {"foo\\ ", std::nullopt},   // an escaped space
      {"[abc", std::nullopt},     // unclosed: accepted, matches nothing
      {"[[:alpha:]]", std::nullopt},
      {"", std::nullopt},
      {"    ", std::nullopt},
      {"# comment", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_ignore_line(c.line, 1);
    if (c.refused) {
      ASSERT_FALSE(parsed.has_value()) << c.line;
      EXPECT_EQ(parsed.error().kind, *c.refused) << c.line;
      EXPECT_EQ(parsed.error().text, c.line);
    } else {
      // Calling error() in the message is fine for accepted lines, since gtest evaluates streamed
      // operands only after the check has failed.
      EXPECT_TRUE(parsed.has_value()) << c.line << ": " << parsed.error().to_string();
    }
  }
  EXPECT_EQ(parse_ignore_line("!", 1).error().debug_string(), "EmptyPattern { text: \"!\" }");
}

TEST(IgnoreMatcher, CountsRulesButNotBlankCommentOrRefusedLines) {
  IgnoreMatcherBuilder b("/tulv/");
  // Three of these seven lines become rules: *.o, !keep.o and build/. The last is the third rule
  // but the seventh line.
  for (const char* l : {"# c", "", "*.o", "!keep.o", "   ", "!", "build/"}) (void)b.add_line(l);
  const IgnoreMatcher m = std::move(b).build().value();
  EXPECT_EQ(m.rule_count(), 3u);
  // Refused and blank lines still count for the line numbers of later rules.
  EXPECT_EQ(m.rules().back().line, 7u);
}

TEST(IgnoreMatcher, RootMustBeADirectoryText) {
  EXPECT_FALSE(IgnoreMatcherBuilder("/tulv").build().has_value());
  EXPECT_FALSE(IgnoreMatcherBuilder("tulv/").build().has_value());
  EXPECT_TRUE(IgnoreMatcherBuilder("/tulv/src/").build().has_value());
}

TEST(IgnoreMatcher, LastMatchingRuleDecides) {
  struct Case {
    std::vector<std::string> rules;
    std::string path;
    bool is_dir;
    IgnoreDecision want;
  };
  using D = IgnoreDecision;
  const Case cases[] = {
      {{"*.log", "!keep.log"}, "keep.log", false, D::kWhitelist},
      {{"!keep.log", "*.log"}, "keep.log", false, D::kIgnore},
      {{"*.LOG"}, "a.log", false, D::kNone},
      {{"\\#*#"}, "#a#", false, D::kIgnore},
      {{"\\!a"}, "!a", false, D::kIgnore},
      {{"a\\ "}, "a ", false, D::kIgnore},
      {{"a "}, "a", false, D::kIgnore},
      {{"build/"}, "build", false, D::kNone},
      {{"build/"}, "src/build", true, D::kIgnore},
      {{"/build"}, "src/build", false, D::kNone},
      {{"src/*.o"}, "src/a/b.o", false, D::kNone},
      {{"**/b.o"}, "src/a/b.o", false, D::kIgnore},
      {{"src/**"}, "src/a/b.o", false, D::kIgnore},
      {{"src/**/b.o"}, "src/b.o", false, D::kIgnore},
      {{"[!a-c]x"}, "dx", false, D::kIgnore},
      {{"[!a-c]x"}, "bx", false, D::kNone},
      {{"core.[0-9]*"}, "core.12", false, D::kIgnore},
      {{"[abc"}, "[abc", false, D::kNone},
  };
  for (const auto& c : cases) {
    const auto m = build(c.rules);
    EXPECT_EQ(m.match_relative(c.path, c.is_dir).decision, c.want)
        << c.rules.front() << " ... on " << c.path;
  }
}

TEST(IgnoreMatcher, PathItselfFirstThenEachParentAsADirectory) {
  const auto m = build({"out/", "!out/keep.txt"}, "/tulv/src/");
  // The path's own rule wins over its parent's.
  EXPECT_EQ(m.match_path_or_any_parent("/tulv/src/out/keep.txt", false).decision,
            IgnoreDecision::kWhitelist);
  // No rule names b.txt or out/a, so the answer comes from the parent out, which counts as a
  // directory and so meets out/.
  EXPECT_EQ(m.match_path_or_any_parent("/tulv/src/out/a/b.txt", false).decision,
            IgnoreDecision::kIgnore);
  // The matcher's own directory and paths outside it are not its business.
  EXPECT_EQ(m.match_path_or_any_parent("/tulv/src/", true).decision, IgnoreDecision::kNone);
  // The path has a parent named out, but it does not lie below /tulv/src/.
  EXPECT_EQ(m.match_path_or_any_parent("/tulv/other/out/x", false).decision, IgnoreDecision::kNone);
}

}  // namespace
}  // namespace tulv::data
