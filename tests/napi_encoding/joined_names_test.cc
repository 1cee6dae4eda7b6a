#include "napi/joined_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tulv::napi {
namespace {

std::size_t slashes_one_by_one(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '/' ? 1 : 0;
  return n;
}

TEST(JoinedNames, CountsEverySlashAndNothingElse) {
  // Bytes next to '/' (0x2e, 0x30), its high-bit twin (0xaf), 0x00, 0x80 and 0xff, at every
  // place of an eight-byte word and in the tail after the last whole word.
  const std::string bytes = std::string("/./0\xaf\x80\xff", 7) + std::string(1, '\0');
  const unsigned seed = 48;
  std::mt19937 random(seed);
  for (int round = 0; round < 2000; ++round) {
    std::string text(random() % 40, 'x');
    for (char& c : text) c = bytes[random() % bytes.size()];
    EXPECT_EQ(count_slashes(text), slashes_one_by_one(text))
        << "seed " << seed << ", round " << round << ", text of " << text.size() << " bytes";
  }
  EXPECT_EQ(count_slashes(""), 0U);
  EXPECT_EQ(count_slashes(std::string(17, '/')), 17U);
}

TEST(JoinedNames, JoinsOnlyWhatSplitsBackIntoTheSameNames) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> joined;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"a"}, "a"},
      {{"a.txt", "b", "c d"}, "a.txt/b/c d"},
      // Just past the string's own inline buffer, and a longer text.
      {{"b.txt", "c.txt", "deep"}, "b.txt/c.txt/deep"},
      {{std::string(100, 'x'), "y"}, std::string(100, 'x') + "/y"},
      {{"\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80"},
       "\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x98\x80"},
      {{"a", "", "b"}, "a//b"},
      // A name holding '/' would come back as two.
      {{"a", "b/c"}, std::nullopt},
      {{"/"}, std::nullopt},
      {{"twelve bytes", "b", "and a slash at the end/"}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto joined =
        joined_names(c.names, [](const std::string& s) { return std::string_view(s); });
    EXPECT_EQ(joined, c.joined) << "names " << c.names.size() << ", first "
                                << (c.names.empty() ? "" : c.names[0]);
  }
}

TEST(JoinedNames, KindDigits) {
  EXPECT_EQ(kind_digit(0), '0');
  EXPECT_EQ(kind_digit(1), '1');
  EXPECT_EQ(kind_digit(2), '2');
  EXPECT_EQ(kind_digit(3), '3');
  EXPECT_EQ(kind_digit(200), '3');
}

}  // namespace
}  // namespace tulv::napi
