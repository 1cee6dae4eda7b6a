/*
 * Checks the path functions that work on text alone, with no filesystem behind them. Where a table
 * has an error column, an empty entry means the call must succeed and any other is the exact text
 * it must fail with. normalize_absolute yields a list of names and refuses to climb above the
 * root, while normalize_lenient yields text and stays at the root. split_parent only cuts text, so
 * its parent may still hold .. or be relative until it is normalised.
 */
#include "path/normalize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tulv::path {
namespace {

// Either the names or the displayed error text.
struct NormalizeCase {
  std::string path;
  std::vector<std::string> names;
  std::string error;
};

// A failed ASSERT returns from this helper only, so the table loop that calls it goes on to the
// next row.
void expect_case(const NormalizeCase& c, const std::expected<ComponentList, PathError>& got) {
  if (c.error.empty()) {
    ASSERT_TRUE(got.has_value()) << "path " << c.path << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.names) << "path " << c.path;
  } else {
    ASSERT_FALSE(got.has_value()) << "path " << c.path << " should fail with " << c.error;
    EXPECT_EQ(got.error().to_string(), c.error) << "path " << c.path;
  }
}

const std::string kBadUtf8 = "invalid argument: invalid UTF-8 in path component";

TEST(Normalize, StrictTable) {
  // A name is added to the list and .. takes the last one off: /o/r/../s/./t/.. adds o and r,
  // drops r, adds s, skips the dot, then adds and drops t, leaving o and s. /o/.. leaves an empty
  // list, which is the root, and a further .. fails. The rows with a NUL pass their length, 12 and
  // 7 bytes, because a string built from the bare literal would stop at the NUL.
  const std::vector<NormalizeCase> cases = {
      {"/", {}, ""},
      {"//o///r/./x/", {"o", "r", "x"}, ""},
      {"/o/r/x", {"o", "r", "x"}, ""},
      {"/.", {}, ""},
      {"/o/..", {}, ""},
      {"/o/r/../s/./t/..", {"o", "s"}, ""},
      {"/a/l/..", {"a"}, ""},
      {"/...", {"..."}, ""},
      {"/.hidden/..x", {".hidden", "..x"}, ""},
      {"/o/r/caf\xC3\xA9", {"o", "r", "caf\xC3\xA9"}, ""},
      {"/..", {}, "invalid argument: cannot navigate above root directory"},
      {"/o/../..", {}, "invalid argument: cannot navigate above root directory"},
      {"/../o", {}, "invalid argument: cannot navigate above root directory"},
      {"", {}, "invalid argument: path must be absolute, got ''"},
      {"a/b", {}, "invalid argument: path must be absolute, got 'a/b'"},
      {"./a", {}, "invalid argument: path must be absolute, got './a'"},
      {" /a", {}, "invalid argument: path must be absolute, got ' /a'"},
      {"/o/\xFF", {}, kBadUtf8},
      {"/o/\xED\xA0\x80", {}, kBadUtf8},
      {"/o/\xC0\xAF", {}, kBadUtf8},
      {"/o/\xE2\x82", {}, kBadUtf8},
      // The service takes no such name: a file made under it could never be uploaded.
      {std::string("/o/r/n\0x.txt", 12), {}, "invalid argument: NUL byte in path component"},
      {std::string("/o/\0/..", 7), {}, "invalid argument: NUL byte in path component"},
  };
  for (const auto& c : cases) expect_case(c, normalize_absolute(c.path));
}

TEST(Normalize, LenientIgnoresParentOfRootOnly) {
  struct Case {
    std::string path;
    std::string text;
    std::string error;
  };
  // In /o/../../r the first .. drops o, the second has nothing to drop and is ignored, and r gives
  // /r. Relative paths, bad UTF-8 and NUL bytes fail with the same texts as in the strict form.
  const std::vector<Case> cases = {
      {"/..", "/", ""},
      {"/../o/r", "/o/r", ""},
      {"/o/../../r", "/r", ""},
      {"//o///r/./x/", "/o/r/x", ""},
      {"/o/r/../..", "/", ""},
      {"/o/long-name/../r", "/o/r", ""},
      {"", "", "invalid argument: path must be absolute, got ''"},
      {"o/r", "", "invalid argument: path must be absolute, got 'o/r'"},
      {"/../\xFF", "", kBadUtf8},
      {std::string("/o/\0/..", 7), "", "invalid argument: NUL byte in path component"},
  };
  for (const auto& c : cases) {
    auto got = normalize_lenient(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << "path " << c.path << ": " << got.error().to_string();
      EXPECT_EQ(*got, c.text) << "path " << c.path;
    } else {
      ASSERT_FALSE(got.has_value()) << "path " << c.path << " should fail with " << c.error;
      EXPECT_EQ(got.error().to_string(), c.error) << "path " << c.path;
    }
  }
}

TEST(Normalize, InvalidUtf8IsCheckedEvenWhenALaterDotDotRemovesTheName) {
  // ".." works on checked names only, so a bad name cannot hide behind it.
  EXPECT_FALSE(normalize_absolute("/o/\xFF/..").has_value());
  EXPECT_FALSE(normalize_lenient("/o/\xFF/..").has_value());
}

TEST(JoinPath, Table) {
  struct Case {
    std::string a, b, want;
  };
  // An absolute second part replaces the first, and an empty second part leaves a non-empty first
  // one ending in a slash. Nothing is normalised: d joined with ../f stays d/../f.
  const std::vector<Case> cases = {
      {"/", "a", "/a"},       {"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"},
      {"/a", "/x/y", "/x/y"}, {"/a", "", "/a/"},   {"/a/", "", "/a/"},
      {"", "b", "b"},         {"", "", ""},        {"d", "../f", "d/../f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_path(c.a, c.b), c.want) << "join(" << c.a << ", " << c.b << ")";
  }
}

TEST(SplitParent, Table) {
  struct Case {
    std::string path;
    std::string parent;
    std::string name;
    std::string error;
  };
  const std::string kNoParent = "invalid argument: path has no parent directory";
  const std::string kNoName = "invalid argument: path has no file name component";
  // Trailing slashes and dot components after the name are dropped, so /a/b/. splits into /a and
  // b, but .. is not folded: /a/../b keeps /a/.. as its parent. A lone relative name has an empty
  // parent. Text that holds only slashes, or dots after the root, has no parent, while a relative
  // dot or a final .. has no name.
  const std::vector<Case> cases = {
      {"/o/r/a", "/o/r", "a", ""},    {"/o/r/a/", "/o/r", "a", ""}, {"/a/b", "/a", "b", ""},
      {"/a/./b/", "/a", "b", ""},     {"/a/b/.", "/a", "b", ""},    {"/a//./b", "/a", "b", ""},
      {"/a", "/", "a", ""},           {"//a", "/", "a", ""},        {"/./a", "/", "a", ""},
      {"/a/../b", "/a/..", "b", ""},  {"/../b", "/..", "b", ""},    {"a", "", "a", ""},
      {"a/b", "a", "b", ""},          {"./a", ".", "a", ""},        {"/", "", "", kNoParent},
      {"", "", "", kNoParent},        {"//", "", "", kNoParent},    {"/./.", "", "", kNoParent},
      {"/o/r/a/..", "", "", kNoName}, {"/..", "", "", kNoName},     {".", "", "", kNoName},
      {"./", "", "", kNoName},        {"..", "", "", kNoName},      {"/o/\xFF", "", "", kBadUtf8},
  };
  for (const auto& c : cases) {
    auto got = split_parent(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << "path " << c.path << ": " << got.error().to_string();
      EXPECT_EQ(got->parent, c.parent) << "path " << c.path;
      EXPECT_EQ(got->name, c.name) << "path " << c.path;
    } else {
      ASSERT_FALSE(got.has_value()) << "path " << c.path << " should fail with " << c.error;
      EXPECT_EQ(got.error().to_string(), c.error) << "path " << c.path;
    }
  }
}

TEST(SplitParent, NameIsASliceOfTheCallersText) {
  const std::string path = "/o/r/file.txt/";
  auto got = split_parent(path);
  ASSERT_TRUE(got.has_value());
  // Offset 5 is the length of /o/r/. Both parts point into the caller's string, so that string
  // must outlive the result.
  EXPECT_EQ(got->name.data(), path.data() + 5);
  EXPECT_EQ(got->parent.data(), path.data());
}

TEST(SplitParent, RelativeParentFailsWhenNormalisedAsAbsolute) {
  // The caller resolves the parent text next; a relative one fails there with its own text.
  auto split = split_parent("a/b");
  ASSERT_TRUE(split.has_value());
  auto parent = normalize_absolute(split->parent);
  ASSERT_FALSE(parent.has_value());
  // The message quotes the parent a, not the a/b that was split.
  EXPECT_EQ(parent.error().to_string(), "invalid argument: path must be absolute, got 'a'");
}

}  // namespace
}  // namespace tulv::path
