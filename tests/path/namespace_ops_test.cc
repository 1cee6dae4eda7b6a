// Directories, links, copy, move and remove through the path layer over the test service.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tulv_fs_fixture.h"

namespace tulv::path {
namespace {

using testing::ObservedOps;
using testing::TulvFsTest;

TEST_F(TulvFsTest, DeepWriteMakesItsDirectoriesThenWritesAndFlushesOnce) {
  // Declared before fs because the callback holds a reference to it. Locals are destroyed in
  // reverse order, so the map outlives fs.
  std::map<std::string, int> counts;
  auto fs = make_fs([&](std::shared_ptr<inode::TulvLL> ll) {
    return std::make_shared<ObservedOps>(
        ll, [&](std::string_view op, Ino) { ++counts[std::string(op)]; });
  });
  ASSERT_TRUE(fs);
  ASSERT_TRUE(fs->write_file("/acme/site/a/b/c.txt", "deep\n").has_value());
  // The whole map is compared, so an operation reported under a name not listed here fails the
  // test too, not just a wrong count.
  EXPECT_EQ(counts,
            (std::map<std::string, int>{{"mkdir", 2}, {"create", 1}, {"write", 1}, {"flush", 1}}));
  // The five operations counted above end in one ApplyOps call, not one call for each.
  EXPECT_EQ(calls("ApplyOps"), 1u);
  for (const auto& [path, perm] : std::vector<std::pair<std::string, std::uint16_t>>{
           {"/acme/site/a", 0755}, {"/acme/site/a/b", 0755}, {"/acme/site/a/b/c.txt", 0644}}) {
    auto got = fs->resolve(path);
    ASSERT_TRUE(got.has_value()) << path << ": " << got.error().to_string();
    EXPECT_EQ(fs->ll()->getattr(got->ref.ino())->perm, perm) << path;
  }
  auto b = fs->resolve("/acme/site/a/b");
  EXPECT_TRUE(fs->pinned_dirs().contains(b->ref.ino()));
  EXPECT_EQ(read(*fs, "/acme/site/a/b/c.txt"), "deep\n");
}

TEST_F(TulvFsTest, LinksAreSplicedAndReadThrough) {
  auto fs = make_fs();
  ASSERT_TRUE(fs);
  EXPECT_EQ(read(*fs, "/acme/site/link"), "hello\n");
  // A relative target is taken from the directory that holds the link, so rel/util.cc resolves to
  // /acme/site/src/lib/util.cc.
  ASSERT_TRUE(fs->symlink("src/lib", "/acme/site/rel").has_value());
  ASSERT_TRUE(fs->symlink("/acme/site/src", "/acme/site/abs").has_value());
  struct Case {
    std::string path, canonical;
  };
  // The row with .. gives src/main.cc whether .. is applied to the text first or after abs is
  // spliced in, so it does not pin that order. In the last row the final name is itself a link,
  // and it is followed too.
  const std::vector<Case> cases = {
      {"/acme/site/rel/util.cc", "/acme/site/src/lib/util.cc"},
      {"/acme/site/abs/lib/../main.cc", "/acme/site/src/main.cc"},
      {"/acme/site/abs/lib", "/acme/site/src/lib"},
      {"/acme/site/link", "/acme/site/README.md"},
  };
  for (const auto& c : cases) {
    auto got = fs->resolve_path(c.path, true);
    ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().to_string();
    EXPECT_EQ(got->canonical_path, c.canonical) << c.path;
  }
  auto missing = fs->read_file("/acme/site/rel/nope");
  ASSERT_FALSE(missing.has_value());
  // The error names the path after splicing, with src/lib in place of rel, not the text the caller
  // passed.
  EXPECT_EQ(missing.error().to_string(), "path not found: /acme/site/src/lib/nope");
  auto target = fs->read_link("/acme/site/rel");
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(*target, "src/lib");
  ASSERT_TRUE(fs->symlink("self", "/acme/site/self").has_value());
  auto loop = fs->read_file("/acme/site/./self");
  ASSERT_FALSE(loop.has_value());
  // Unlike the missing-file error above, this one keeps the caller's text, down to the
  // unnormalised ./ in it.
  EXPECT_EQ(loop.error().to_string(), "symlink loop resolving /acme/site/./self");
  // Removing a link removes only the link.
  ASSERT_TRUE(fs->rm("/acme/site/abs", true, false).has_value());
  // Looks up the link's own name without following it, so the failure shows that the link is gone
  // and not merely that its target is.
  EXPECT_FALSE(fs->resolve_no_follow("/acme/site/abs").has_value());
  EXPECT_EQ(read(*fs, "/acme/site/src/main.cc"), "int main() {}\n");
}

TEST_F(TulvFsTest, MkdirAllCopyMoveAndRemoveATree) {
  auto fs = make_fs();
  ASSERT_TRUE(fs);
  ASSERT_TRUE(fs->mkdir_all("/acme/site/t/u/v").has_value());
  ASSERT_TRUE(fs->mkdir_all("/acme/site/t/u").has_value());
  EXPECT_EQ(fs->mkdir_one("/acme/site/t").error().to_string(), "path already exists: /acme/site/t");

  // The destination does not exist yet, so it becomes the copy itself: main.cc lands at
  // t/copy/main.cc, not t/copy/src/main.cc.
  ASSERT_TRUE(fs->cp("/acme/site/src", "/acme/site/t/copy", true).has_value());
  EXPECT_EQ(read(*fs, "/acme/site/t/copy/main.cc"), "int main() {}\n");
  EXPECT_EQ(read(*fs, "/acme/site/t/copy/lib/util.cc"), "// util\n");

  ASSERT_TRUE(fs->mv("/acme/site/t/copy/main.cc", "/acme/site/t/u/moved.cc").has_value());
  EXPECT_EQ(read(*fs, "/acme/site/t/u/moved.cc"), "int main() {}\n");
  EXPECT_FALSE(fs->resolve("/acme/site/t/copy/main.cc").has_value());

  // The pins of the directories walked through go with them.
  auto v = fs->resolve("/acme/site/t/u/v/missing");
  ASSERT_FALSE(v.has_value());
  // The number is taken before the removal, since afterwards the path no longer resolves and the
  // pin could not be looked up.
  const Ino v_ino = fs->resolve("/acme/site/t/u/v")->ref.ino();
  ASSERT_TRUE(fs->pinned_dirs().contains(v_ino));
  ASSERT_TRUE(fs->rm("/acme/site/t", true, false).has_value());
  EXPECT_FALSE(fs->pinned_dirs().contains(v_ino));
  auto gone = fs->resolve("/acme/site/t");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().to_string(), "path not found: /acme/site/t");
  auto listing = fs->read_dir("/acme/site");
  ASSERT_TRUE(listing.has_value());
  for (const auto& e : *listing) EXPECT_NE(e.name, "t");
  EXPECT_EQ(read(*fs, "/acme/site/src/main.cc"), "int main() {}\n");
}

// The inode layer treats a lookup under a file as a broken invariant; resolution never asks it.
TEST_F(TulvFsTest, NamesBelowAFileAreMissing) {
  auto fs = make_fs();
  ASSERT_TRUE(fs);
  struct Case {
    std::string op, path, error;
  };
  // Which error comes back, and which path it names, depends on the operation. With README.md as
  // the parent, resolve reports the full missing path, mkdir_one names the parent that is not a
  // directory, and mkdir_all says the full path already exists. Through the link, resolve names
  // README.md, while mkdir_one keeps the link's name as given.
  const std::vector<Case> cases = {
      {"resolve", "/acme/site/README.md/x", "path not found: /acme/site/README.md/x"},
      {"resolve", "/acme/site/link/x/y", "path not found: /acme/site/README.md/x/y"},
      {"read_dir", "/acme/site/src/main.cc/x", "path not found: /acme/site/src/main.cc/x"},
      {"mkdir_all", "/acme/site/README.md/x/y", "path already exists: /acme/site/README.md/x/y"},
      {"mkdir_one", "/acme/site/README.md/x", "path is not a directory: /acme/site/README.md"},
      {"mkdir_one", "/acme/site/link/x", "path is not a directory: /acme/site/link"},
      {"symlink", "/acme/site/README.md/x", "path is not a directory: /acme/site/README.md"},
      {"mv", "/acme/site/README.md/x", "path is not a directory: /acme/site/README.md"},
      {"write_file", "/acme/site/README.md/x", "path is not a directory: /acme/site/README.md"},
      {"rm", "/acme/site/README.md/x", "path not found: /acme/site/README.md/x"},
  };
  for (const auto& c : cases) {
    // A default-constructed expected<void> holds success, so a case whose call reports no error
    // fails the assertion after the branches.
    std::expected<void, PathError> got;
    if (c.op == "resolve") {
      auto r = fs->resolve(c.path);
      if (!r) got = std::unexpected(std::move(r.error()));
    } else if (c.op == "read_dir") {
      auto r = fs->read_dir(c.path);
      if (!r) got = std::unexpected(std::move(r.error()));
    } else if (c.op == "mkdir_all") {
      got = fs->mkdir_all(c.path);
    } else if (c.op == "mkdir_one") {
      got = fs->mkdir_one(c.path);
    } else if (c.op == "symlink") {
      got = fs->symlink("README.md", c.path);
    } else if (c.op == "mv") {
      // The case's path is the destination; the source is a real file, which must survive the
      // failed move.
      got = fs->mv("/acme/site/src/main.cc", c.path);
    } else if (c.op == "write_file") {
      got = fs->write_file(c.path, "x");
    } else {
      got = fs->rm(c.path, true, false);
      // With the last argument true, a missing path counts as success instead of an error.
      EXPECT_TRUE(fs->rm(c.path, true, true).has_value()) << c.path;
    }
    ASSERT_FALSE(got.has_value()) << c.op << " " << c.path;
    EXPECT_EQ(got.error().to_string(), c.error) << c.op << " " << c.path;
  }
  EXPECT_EQ(read(*fs, "/acme/site/README.md"), "hello\n");
  EXPECT_EQ(read(*fs, "/acme/site/src/main.cc"), "int main() {}\n");
}

}  // namespace
}  // namespace tulv::path
