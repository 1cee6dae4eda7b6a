#include "data/ignore/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tulv::data {
namespace {

// Every fault is told at its own index wherever it falls among ASCII runs, which are checked a
// word at a time: before, across and after a word's edge, and at the text's end.
TEST(Utf8Error, TellsEachFaultAtItsIndexWhereverItFalls) {
  struct Case {
    std::string insert;                // put at the index
    std::optional<std::string> error;  // "{}" stands for the index
  };
  const Case cases[] = {
      {"\xc3\xa9", std::nullopt},
      {"\xe2\x82\xac", std::nullopt},
      {"\xf0\x9f\x98\x80", std::nullopt},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index {}"},
      {"\xff", "invalid utf-8 sequence of 1 bytes from index {}"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index {}"},
      {"\xe0\x80\xaf", "invalid utf-8 sequence of 1 bytes from index {}"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index {}"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index {}"},
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index {}"},
  };
  for (const Case& c : cases) {
    for (std::size_t before : {0, 1, 6, 7, 8, 9, 15, 16, 17, 23}) {
      for (std::size_t after : {0, 1, 7, 8, 9, 20}) {
        const std::string text = std::string(before, 'a') + c.insert + std::string(after, 'b');
        std::optional<std::string> want;
        if (c.error) {
          want = *c.error;
          want->replace(want->find("{}"), 2, std::to_string(before));
        }
        EXPECT_EQ(utf8_error(text), want) << "before " << before << ", after " << after;
      }
      // A sequence cut short by the text's end.
      if (c.insert.size() > 1 && !c.error) {
        const std::string cut = std::string(before, 'a') + c.insert.substr(0, c.insert.size() - 1);
        EXPECT_EQ(utf8_error(cut),
                  "incomplete utf-8 byte sequence from index " + std::to_string(before));
      }
    }
  }
  EXPECT_EQ(utf8_error(""), std::nullopt);
  EXPECT_EQ(utf8_error(std::string(1024, 'x')), std::nullopt);
}

}  // namespace
}  // namespace tulv::data
