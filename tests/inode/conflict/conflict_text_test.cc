/*
 * Checks how a conflict of several sides and bases is rendered into one text, byte for byte. A
 * fixed table pins down the marker format and the merge rules, and a second test feeds in counts
 * of sides and bases that do not fit together. The last two tests state a property instead of a
 * text: with one base, a side that differs from it must come back unchanged when the other side
 * equals the base. They try it on random texts and on a large input built to be hard to align.
 */
#include "inode/conflict_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tulv::inode {
namespace {

// One row of the table: the inputs of a render call and the exact text it must give.
struct Case {
  const char* name;
  // There is one more side than there are bases. In the output base k stands between side k and
  // side k+1, so three sides come with two bases.
  std::vector<std::string> sides;
  std::vector<std::string> bases;
  // A std::string and not a C string, because the last row holds NUL bytes. That row also passes
  // explicit lengths, since a conversion from a plain literal would stop at the first NUL.
  std::string want;
};

// The rows show what becomes a conflict region. Changes to separate lines merge, and so does the
// same change made on both sides, while different changes to one line are wrapped in markers. With
// three sides, a side equal to its base adds nothing, so the region resolves if the remaining
// sides agree.
const std::vector<Case>& cases() {
  // Two rules are easiest to follow with numbers. Markers are 7 characters long, but a line made
  // of a longer or equal run of a marker character makes them 4 longer than that run, so 20 equals
  // signs give markers of 24. If a side lacks its final line feed, every term in the region gets
  // one extra line feed and the end marker gets none: "B1" becomes "B1\n", a base of "b\n" becomes
  // "b\n\n", and the text stops right after "ends".
  static const std::vector<Case> kCases = {
      {"two sides change one line differently",
       {"a\nB1\nc\n", "a\nB2\nc\n"},
       {"a\nb\nc\n"},
       "a\n"
       "<<<<<<< conflict 1 of 1\n"
       "+++++++ side #1\n"
       "B1\n"
       "------- base\n"
       "b\n"
       "+++++++ side #2\n"
       "B2\n"
       ">>>>>>> conflict 1 of 1 ends\n"
       "c\n"},
      {"a side without its final line feed ends the text at the end marker",
       {"a\nB1", "a\nB2\n"},
       {"a\nb\n"},
       "a\n"
       "<<<<<<< conflict 1 of 1\n"
       "+++++++ side #1 (no terminating newline)\n"
       "B1\n"
       "------- base\n"
       "b\n\n"
       "+++++++ side #2\n"
       "B2\n\n"
       ">>>>>>> conflict 1 of 1 ends"},
      {"sides without any line feed are both labelled and padded",
       {"x", "y"},
       {""},
       "<<<<<<< conflict 1 of 1\n"
       "+++++++ side #1 (no terminating newline)\n"
       "x\n"
       "------- base\n"
       "\n"
       "+++++++ side #2 (no terminating newline)\n"
       "y\n"
       ">>>>>>> conflict 1 of 1 ends"},
      {"changes that do not overlap merge without markers",
       {"1\nX\n3\n4\n5\n", "1\n2\n3\nY\n5\n"},
       {"1\n2\n3\n4\n5\n"},
       "1\nX\n3\nY\n5\n"},
      {"lines added by one side and removed by the other merge",
       {"1\n2\nnew\n3\n4\n", "1\n2\n3\n"},
       {"1\n2\n3\n4\n"},
       "1\n2\nnew\n3\n"},
      {"the same change on both sides is accepted, a different one is not",
       {"a\nX\nc\nY1\ne\n", "a\nX\nc\nY2\ne\n"},
       {"a\nb\nc\nd\ne\n"},
       "a\nX\nc\n"
       "<<<<<<< conflict 1 of 1\n"
       "+++++++ side #1\n"
       "Y1\n"
       "------- base\n"
       "d\n"
       "+++++++ side #2\n"
       "Y2\n"
       ">>>>>>> conflict 1 of 1 ends\n"
       "e\n"},
      {"conflict regions are numbered in file order with the total",
       {"a\nx1\nb\nx2\nc\nx3\nd\n", "a\ny1\nb\ny2\nc\ny3\nd\n"},
       {"a\n1\nb\n2\nc\n3\nd\n"},
       "a\n"
       "<<<<<<< conflict 1 of 3\n+++++++ side #1\nx1\n------- base\n1\n+++++++ side #2\ny1\n"
       ">>>>>>> conflict 1 of 3 ends\n"
       "b\n"
       "<<<<<<< conflict 2 of 3\n+++++++ side #1\nx2\n------- base\n2\n+++++++ side #2\ny2\n"
       ">>>>>>> conflict 2 of 3 ends\n"
       "c\n"
       "<<<<<<< conflict 3 of 3\n+++++++ side #1\nx3\n------- base\n3\n+++++++ side #2\ny3\n"
       ">>>>>>> conflict 3 of 3 ends\n"
       "d\n"},
      {"three sides number their bases",
       {"a\n1\nc\n", "a\n2\nc\n", "a\n3\nc\n"},
       {"a\nb\nc\n", "a\nb\nc\n"},
       "a\n"
       "<<<<<<< conflict 1 of 1\n"
       "+++++++ side #1\n1\n"
       "------- base #1\nb\n"
       "+++++++ side #2\n2\n"
       "------- base #2\nb\n"
       "+++++++ side #3\n3\n"
       ">>>>>>> conflict 1 of 1 ends\n"
       "c\n"},
      {"three sides resolve when every side that changed made the same change",
       {"a\nX\nc\n", "a\nb\nc\n", "a\nX\nc\n"},
       {"a\nb\nc\n", "a\nb\nc\n"},
       "a\nX\nc\n"},
      {"three sides resolve to the only side that changed",
       {"a\nb\nc\n", "a\nb\nc\nd\n", "a\nb\nc\n"},
       {"a\nb\nc\n", "a\nb\nc\n"},
       "a\nb\nc\nd\n"},
      {"a marker-like line in the content lengthens the markers",
       {"=======\nB1\n", "=======\nB2\n"},
       {"=======\nb\n"},
       "=======\n"
       "<<<<<<<<<<< conflict 1 of 1\n"
       "+++++++++++ side #1\nB1\n"
       "----------- base\nb\n"
       "+++++++++++ side #2\nB2\n"
       ">>>>>>>>>>> conflict 1 of 1 ends\n"},
      {"a marker-like line in a base counts too",
       {"B1\n", "B2\n"},
       {std::string(20, '=') + "\n"},
       std::string(24, '<') + " conflict 1 of 1\n" + std::string(24, '+') + " side #1\nB1\n" +
           std::string(24, '-') + " base\n" + std::string(20, '=') + "\n" + std::string(24, '+') +
           " side #2\nB2\n" + std::string(24, '>') + " conflict 1 of 1 ends\n"},
      {"short runs and runs followed by text leave the markers at seven",
       {"- item\n<<<<<<<<<<<<word\nB1\n", "- item\n<<<<<<<<<<<<word\nB2\n"},
       {"- item\n<<<<<<<<<<<<word\nb\n"},
       "- item\n<<<<<<<<<<<<word\n"
       "<<<<<<< conflict 1 of 1\n"
       "+++++++ side #1\nB1\n"
       "------- base\nb\n"
       "+++++++ side #2\nB2\n"
       ">>>>>>> conflict 1 of 1 ends\n"},
      {"markers end in CRLF when every term's first line does",
       {"a\r\nB1\r\nc\r\n", "a\r\nB2\r\nc\r\n"},
       {"a\r\nb\r\nc\r\n"},
       "a\r\n"
       "<<<<<<< conflict 1 of 1\r\n"
       "+++++++ side #1\r\nB1\r\n"
       "------- base\r\nb\r\n"
       "+++++++ side #2\r\nB2\r\n"
       ">>>>>>> conflict 1 of 1 ends\r\n"
       "c\r\n"},
      {"a term without a line feed does not vote on the line ending",
       {"x\r\n", "y\r\n"},
       {""},
       "<<<<<<< conflict 1 of 1\r\n"
       "+++++++ side #1\r\nx\r\n"
       "------- base\r\n"
       "+++++++ side #2\r\ny\r\n"
       ">>>>>>> conflict 1 of 1 ends\r\n"},
      {"one term whose first line ends in a bare line feed makes markers end in LF",
       {"a\r\nB1\r\nc\r\n", "a\nB2\r\nc\r\n"},
       {"a\r\nb\r\nc\r\n"},
       "<<<<<<< conflict 1 of 1\n"
       "+++++++ side #1\na\r\nB1\r\n"
       "------- base\na\r\nb\r\n"
       "+++++++ side #2\na\nB2\r\n"
       ">>>>>>> conflict 1 of 1 ends\n"
       "c\r\n"},
      {"one side and no base is that side", {"only\nside"}, {}, "only\nside"},
      {"bytes that are not text merge like lines",
       {std::string("\0\x01\n\xff\xfe", 5), std::string("\0\x01\n", 3)},
       {std::string("\0\x01\n", 3)},
       std::string("\0\x01\n\xff\xfe", 5)},
  };
  return kCases;
}

TEST(RenderConflictText, RendersEachCaseByteForByte) {
  for (const Case& c : cases()) {
    auto text = render_conflict_text(c.sides, c.bases);
    // A row that fails to render ends the test here, because the dereference below needs a value.
    ASSERT_TRUE(text) << c.name << ": " << text.error().to_string();
    EXPECT_EQ(*text, c.want) << c.name;
  }
}

TEST(RenderConflictText, RejectsAMalformedShape) {
  struct Shape {
    std::vector<std::string> sides;
    std::vector<std::string> bases;
  };
  // No shape here has exactly one more side than bases: the counts are 0 and 0, 0 and 1, 2 and 0,
  // 2 and 2, 1 and 1. The valid pair of 1 and 0 is a row of the table above.
  const std::vector<Shape> shapes = {
      {{}, {}}, {{}, {"b"}}, {{"a", "b"}, {}}, {{"a", "b"}, {"c", "d"}}, {{"a"}, {"b"}}};
  for (const Shape& shape : shapes) {
    auto text = render_conflict_text(shape.sides, shape.bases);
    ASSERT_FALSE(text) << shape.sides.size() << " sides, " << shape.bases.size() << " bases";
    // Looks for a part of the message, so the rest of its wording can change without breaking the
    // test.
    EXPECT_NE(text.error().to_string().find("malformed conflict"), std::string::npos)
        << text.error().to_string();
  }
}

// Random texts built from few distinct lines, so that repeated lines, stretches without a
// unique line and large unmatched stretches all occur.
std::string random_text(std::mt19937& rng, std::size_t lines, int alphabet) {
  std::string text;
  for (std::size_t k = 0; k < lines; ++k) {
    text += "line " + std::to_string(rng() % alphabet) + "\n";
  }
  // About one text in four ends without a line feed, which also covers sides and bases that differ
  // in just that respect. With zero lines the text is then "tail" or empty.
  if (rng() % 4 == 0) text += "tail";
  return text;
}

TEST(RenderConflictText, ASideChangedAloneIsTakenWhole) {
  // The seed differs on every run and is printed on failure. Putting the printed value here
  // replays the same texts, as long as the order of the draws below stays the same.
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  for (int round = 0; round < 200; ++round) {
    // Every tenth round uses 3000 lines; the others use 0 to 59, so empty texts occur too.
    std::size_t size = round % 10 == 0 ? 3000 : rng() % 60;
    // An alphabet of 3 leaves hardly any line unique, while 1000 makes most lines of a short text
    // unique.
    int alphabet = round % 3 == 0 ? 3 : 1000;
    std::string changed = random_text(rng, size, alphabet);
    std::string base = random_text(rng, size, alphabet);
    // The changed side is tried in both positions, since the result must not depend on which side
    // comes first.
    auto first = render_conflict_text(std::vector{changed, base}, std::vector{base});
    auto second = render_conflict_text(std::vector{base, changed}, std::vector{base});
    ASSERT_TRUE(first && second);
    ASSERT_EQ(*first, changed) << "seed " << seed << ", round " << round;
    ASSERT_EQ(*second, changed) << "seed " << seed << ", round " << round;
  }
}

// The base holds lines c1 ... cn; the side holds c2 c1 c3 c2 c4 c3 ..., so every round of
// matching finds a single line that occurs once in both, and the next round the next one. The
// merge must still take the side whole, without a round per line over the whole text.
TEST(RenderConflictText, LinesThatYieldOneAnchorPerRoundStillMerge) {
  constexpr int kLines = 100000;
  std::string base, side;
  for (int k = 1; k <= kLines; ++k) base += "c" + std::to_string(k) + "\n";
  // For four lines the side reads c2 c1 c3 c2 c4 c3, so c2 and c3 occur twice in it. At full size
  // it has 199998 lines against 100000 in the base.
  for (int k = 1; k < kLines; ++k) {
    side += "c" + std::to_string(k + 1) + "\nc" + std::to_string(k) + "\n";
  }
  auto text = render_conflict_text(std::vector{side, base}, std::vector{base});
  ASSERT_TRUE(text);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts on failure, and they are
  // hundreds of kilobytes long or more.
  EXPECT_TRUE(*text == side) << "the merge did not reproduce the only changed side";
}

}  // namespace
}  // namespace tulv::inode
