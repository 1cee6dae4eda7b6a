/*
 * Exercises two path lookups, entry_at_path and dir_tree_at_path, on a small seeded repository,
 * starting from the root tree's id. Their results have two levels: the outer one holds an error
 * when a tree can't be listed, the inner one is empty when the path leads to nothing suitable.
 * Each test calls load() before it asks for main_tree() or looks up a path.
 */
#include "data/tree_paths.h"

#include "../state/data_fixture.h"

namespace tulv::data::testing {
namespace {

class TreePathsTest : public DataFixture {
 protected:
  std::map<std::string, test_server::SeedFile> seed() const override {
    return {{"README.md", {"hello\n"}},
            {"src/lib/util.cc", {"int f();\n"}},
            {"src/main.cc", {"int main() {}\n"}}};
  }
};

TEST_F(TreePathsTest, AnEntryIsFoundByItsPathAndNothingBelowAFile) {
  load();
  struct Case {
    const char* path;
    std::optional<TreeEntryKind> kind;  // none: no entry
  };
  const Case cases[] = {
      {"README.md", TreeEntryKind::Blob},
      {"src", TreeEntryKind::Tree},
      {"src/lib/util.cc", TreeEntryKind::Blob},
      // Empty names are passed over, as a path with doubled or outer slashes means the same.
      {"/src//lib/util.cc/", TreeEntryKind::Blob},
      {"src/missing.cc", std::nullopt},
      {"missing/main.cc", std::nullopt},
      {"README.md/below", std::nullopt},
      // The root itself has no entry.
      {"", std::nullopt},
      {"/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto entry = entry_at_path(*data_, "acme", "site", main_tree(), c.path);
    ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
    ASSERT_EQ(entry->has_value(), c.kind.has_value());
    // The assertion above has shown that the inner optional is filled exactly when a kind is
    // expected, so the dereference below is valid.
    if (c.kind) {
      EXPECT_EQ((*entry)->kind, *c.kind);
    }
  }
  auto util = entry_at_path(*data_, "acme", "site", main_tree(), "src/lib/util.cc");
  ASSERT_TRUE(util.has_value() && util->has_value());
  EXPECT_EQ((*util)->name, "util.cc");
  // The seeded text is eight characters and a line feed, hence 9 bytes.
  EXPECT_EQ((*util)->size, 9u);
}

TEST_F(TreePathsTest, ADirectorysTreeIsTheRootsForAnEmptyPathAndNoneForAFile) {
  load();
  auto root = dir_tree_at_path(*data_, "acme", "site", main_tree(), "");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(*root, std::optional<client::Oid>(main_tree()));
  auto lib = dir_tree_at_path(*data_, "acme", "site", main_tree(), "src/lib");
  ASSERT_TRUE(lib.has_value() && lib->has_value());
  // Listing the returned id shows which tree it is: src/lib holds util.cc alone, while src would
  // list both lib and main.cc.
  auto listing = data_->list_tree("acme", "site", **lib);
  ASSERT_TRUE(listing.has_value());
  ASSERT_EQ(listing->size(), 1u);
  EXPECT_EQ((*listing)[0].name, "util.cc");
  for (const char* path : {"README.md", "src/missing", "README.md/below"}) {
    SCOPED_TRACE(path);
    auto none = dir_tree_at_path(*data_, "acme", "site", main_tree(), path);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
  }
}

TEST_F(TreePathsTest, AFailedListingIsAnError) {
  load();
  // No listing is cached and the repository's state is gone: nothing may be listed.
  data_->remove_repo_state("acme", "site");
  // This path is in the seed, so the failure can't be mistaken for an absent file, which would
  // give a value holding an empty optional.
  auto entry = entry_at_path(*data_, "acme", "site", main_tree(), "src/main.cc");
  EXPECT_FALSE(entry.has_value());
}

}  // namespace
}  // namespace tulv::data::testing
