/*
 * Runs the file, directory and link calls of `TulvFs` against an in-memory inode tree and checks
 * two things: what the tree holds afterwards, and which inode calls were made, in what order and
 * with what sizes. Each test starts from the small tree that `SetUp` builds and with an empty call
 * log. Tests that need a change in the middle of a call stage it through the tree's hooks, which
 * run between the steps of the call. Expected log lines carry inode numbers, so they are put
 * together after the call, when the new entries have their numbers.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_inode_ops.h"
#include "path/tulv_fs.h"

namespace tulv::path {
namespace {

using testing::FakeInodeOps;

constexpr std::uint64_t kMiB = 1024 * 1024;

class FileOpsTest : public ::testing::Test {
 protected:
  // The log is cleared last, so building the tree leaves nothing in it. The link's target is
  // relative: "/o/r/lf" leads to "/o/r/d/f".
  void SetUp() override {
    ops_->add_file("/o/r/d/f", "old content");
    ops_->add_file("/o/r/empty", "");
    ops_->add_dir("/o/r/e");
    ops_->add_link("/o/r/lf", "d/f");
    fs_ = std::make_shared<TulvFs>(nullptr, pinned_, ops_);
    ops_->clear_calls();
  }

  // The calls that change or read content, with the inode numbers replaced by paths.
  std::vector<std::string> content_calls() {
    // Lookups, `getattr` and `open` are left out, so the expected lists do not depend on how a
    // path is resolved.
    return ops_->calls_of({"read", "write", "setattr", "flush", "create", "mkdir"});
  }
  // Gives "0" for a path with no entry, so for a file or directory that a call makes it must be
  // asked after that call.
  std::string ino(std::string_view path) { return std::to_string(ops_->find(path)); }

  std::shared_ptr<FakeInodeOps> ops_ = std::make_shared<FakeInodeOps>();
  std::shared_ptr<PinnedDirs> pinned_ = std::make_shared<PinnedDirs>();
  std::shared_ptr<TulvFs> fs_;
};

TEST_F(FileOpsTest, ReadsInPiecesOfFourMiBUpToTheSizeSeenAtResolution) {
  std::string big(10 * kMiB, 'x');
  // Marks the first byte of the second piece, so a piece put at the wrong offset or read twice
  // changes the result.
  big[4 * kMiB] = 'y';
  ops_->add_file("/o/r/big", big);
  ops_->clear_calls();
  auto got = fs_->read_file("/o/r/big");
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  // Compared inside `EXPECT_TRUE` so that a failure does not print both 10 MiB strings.
  EXPECT_TRUE(*got == big);
  const std::string n = ino("/o/r/big");
  // 10 MiB split at 4 MiB gives two full pieces and a last one of 2 MiB, 2097152 bytes. The last
  // request is cut to what remains, and no extra read follows to find the end.
  EXPECT_EQ(ops_->calls_of({"read"}),
            (std::vector<std::string>{"read " + n + " 0 4194304", "read " + n + " 4194304 4194304",
                                      "read " + n + " 8388608 2097152"}));
}

TEST_F(FileOpsTest, AnAbsurdSizeReservesLittleAndReadsWhatIsThere) {
  // Without the bound on the first reservation this would ask for 2^60 bytes at once.
  ops_->add_file("/o/r/liar", "tiny");
  // Only the reported size is changed; the content stays four bytes long, so reading has to end on
  // an empty reply and not on the size.
  ops_->claim_size(ops_->find("/o/r/liar"), std::uint64_t{1} << 60);
  auto got = fs_->read_all("/o/r/liar");
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(*got, "tiny");
  // The slack of 64 bytes allows for a string rounding its capacity up.
  EXPECT_LE(got->capacity(), kMaxUpfrontReserve + 64);
}

TEST_F(FileOpsTest, EmptyFileOpensButNeverReads) {
  auto got = fs_->read_all("/o/r/empty");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  // The open is still made for a size of 0, so an error from opening would not be lost; just the
  // reads are skipped.
  EXPECT_EQ(ops_->calls_of({"open"}).size(), 1u);
  EXPECT_TRUE(ops_->calls_of({"read"}).empty());
}

TEST_F(FileOpsTest, GrowthAfterTheSizeIsTakenIsNotReadAndShrinkingStopsAtTheFirstEmptyRead) {
  ops_->add_file("/o/r/g", std::string(5 * kMiB, 'a'));
  const Ino g = ops_->find("/o/r/g");
  // The hook runs after the size was taken from the attributes and before the first read. The
  // filter on `g` keeps it from touching other files.
  ops_->after_open = [&](Ino opened) {
    if (opened == g) {
      ASSERT_TRUE(ops_->write(g, 5 * kMiB, std::vector<std::uint8_t>(7, 'b')));
    }
  };
  auto grown = fs_->read_all("/o/r/g");
  ASSERT_TRUE(grown.has_value());
  // The file now holds 7 bytes more than when its size was taken, and the result leaves them out.
  EXPECT_EQ(grown->size(), 5 * kMiB);

  ops_->after_open = [&](Ino opened) {
    if (opened == g) {
      // Cuts the file to 1000 bytes while the reader still expects the larger size it saw at
      // resolution.
      ASSERT_TRUE(ops_->setattr(InodeRef::from_weak({}, g), 1000, {}, {}, {}));
    }
  };
  ops_->clear_calls();
  auto shrunk = fs_->read_all("/o/r/g");
  ASSERT_TRUE(shrunk.has_value());
  EXPECT_EQ(*shrunk, std::string(1000, 'a'));
  // The first read asks for 4 MiB and gets 1000 bytes; the second, at offset 1000, gets nothing
  // and ends the loop. A short piece alone is not taken as the end.
  EXPECT_EQ(ops_->calls_of({"read"}).size(), 2u);
}

TEST_F(FileOpsTest, DeepWriteMakesEachMissingDirectoryThenCreatesWritesAndFlushesOnce) {
  ASSERT_TRUE(fs_->write_file("/o/r/a/b/c.txt", "hello").has_value());
  // Looked up only now, because none of these entries but "/o/r" existed before the write.
  const std::string r = ino("/o/r"), a = ino("/o/r/a"), b = ino("/o/r/a/b"),
                    c = ino("/o/r/a/b/c.txt");
  // Each directory has to exist before the next is made in it, so "b" is made under the number of
  // "a". Modes are logged in octal.
  EXPECT_EQ(content_calls(),
            (std::vector<std::string>{"mkdir " + r + " a 755", "mkdir " + a + " b 755",
                                      "create " + b + " c.txt 644", "write " + c + " 0 5",
                                      "flush " + c}));
  EXPECT_EQ(ops_->content("/o/r/a/b/c.txt"), "hello");
  EXPECT_EQ(ops_->perm("/o/r/a/b/c.txt"), 0644);
  // The directory that received the new file is pinned once the write has ended.
  EXPECT_TRUE(pinned_->contains(ops_->find("/o/r/a/b")));
}

TEST_F(FileOpsTest, EmptyWritesWriteNothingAndFlushWhatTheyMade) {
  ASSERT_TRUE(fs_->write_file("/o/r/new", "").has_value());
  const std::string created = ino("/o/r/new");
  // With no bytes to write, the flush still follows the create; otherwise the new empty file would
  // be made but not flushed.
  EXPECT_EQ(content_calls(),
            (std::vector<std::string>{"create " + ino("/o/r") + " new 644", "flush " + created}));
  ops_->clear_calls();
  ASSERT_TRUE(fs_->write_file("/o/r/d/f", "").has_value());
  const std::string f = ino("/o/r/d/f");
  // Here the truncation is the whole change, and it needs a flush of its own.
  EXPECT_EQ(content_calls(),
            (std::vector<std::string>{"setattr " + f + " size=0 mode=-", "flush " + f}));
  EXPECT_EQ(ops_->content("/o/r/d/f"), "");

  // An empty append changes an existing file not at all, and makes a missing one as a write.
  ops_->add_file("/o/r/keep", "kept");
  ops_->clear_calls();
  ASSERT_TRUE(fs_->append_file("/o/r/keep", "").has_value());
  ASSERT_TRUE(fs_->append_file("/o/r/new2", "").has_value());
  // The list covers both appends. The one to "keep" adds nothing to it, not even a flush, since
  // nothing changed.
  EXPECT_EQ(content_calls(), (std::vector<std::string>{"create " + ino("/o/r") + " new2 644",
                                                       "flush " + ino("/o/r/new2")}));
  EXPECT_EQ(ops_->content("/o/r/keep"), "kept");
}

TEST_F(FileOpsTest, OverwriteTruncatesThenWritesOnceAndFlushesOnce) {
  ASSERT_TRUE(fs_->write_file("/o/r/d/f", "new").has_value());
  const std::string f = ino("/o/r/d/f");
  // The truncation has to come first: writing "new" over the 11 bytes of "old content" without it
  // would leave "new content".
  EXPECT_EQ(content_calls(), (std::vector<std::string>{"setattr " + f + " size=0 mode=-",
                                                       "write " + f + " 0 3", "flush " + f}));
  EXPECT_EQ(ops_->content("/o/r/d/f"), "new");
}

TEST_F(FileOpsTest, AppendWritesAtTheEndOfTheLinksTarget) {
  ASSERT_TRUE(fs_->append_file("/o/r/lf", "+more").has_value());
  // The offset is the size of the target, 11 bytes, and not that of the link, whose own text "d/f"
  // has 3.
  EXPECT_EQ(ops_->content("/o/r/d/f"), "old content+more");
  EXPECT_EQ(ops_->kind("/o/r/lf"), inode::InodeKind::Symlink);
  // A missing file is written whole, its directories made.
  ASSERT_TRUE(fs_->append_file("/o/r/x/y", "first").has_value());
  EXPECT_EQ(ops_->content("/o/r/x/y"), "first");
}

TEST_F(FileOpsTest, AFileMadeUnderANewNumberWhileTheCallWaitedIsWrittenUnderItsOwnLock) {
  // While the call waits under the name's number, a refused create elsewhere lets that number go
  // and another call makes the file under a new one: the call must hold the new number's lock,
  // which every later call on the file takes, or two appends pick the same offset.
  struct Case {
    std::string name;
    bool append;
    std::string expected;
  };
  // Both ways of writing are tried. The append must keep the 6 bytes that the other call wrote and
  // add after them; the write must replace them.
  const std::vector<Case> cases = {{"appended", true, "first\nsecond\n"},
                                   {"written", false, "second\n"}};
  for (const Case& c : cases) {
    const std::string path = "/o/r/d/" + c.name;
    bool made = false;
    // Runs when the call has just been given the name's number and has no file yet. `made` limits
    // it to one time, because a call that starts over may ask for the number again. The hooks
    // refer to locals of this round, so each round sets both anew before its call.
    ops_->after_child_ino = [&](Ino parent, std::string_view name) {
      if (name != c.name || made) return;
      made = true;
      // Must come before `add_file`, which would otherwise reuse the reserved number, and the
      // number would not change under the waiting call.
      ops_->forget_number(parent, name);
      ops_->add_file(path, "first\n");
    };
    std::vector<std::size_t> holders;
    // Notes how many users the lock of the written number has at the moment of the write.
    ops_->before_write = [&](Ino ino) { holders.push_back(fs_->write_locks().users(ino)); };
    auto done = c.append ? fs_->append_file(path, "second\n") : fs_->write_file(path, "second\n");
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_TRUE(made) << c.name;
    EXPECT_EQ(ops_->content(path), c.expected) << c.name;
    // One element means one write, and the value 1 means this call alone was using the lock of the
    // file's new number. A call still holding only the old number's lock would give 0.
    EXPECT_EQ(holders, std::vector<std::size_t>{1}) << c.name;
  }
}

TEST_F(FileOpsTest, DirectoriesAreRefusedBeforeAnythingChanges) {
  struct Case {
    std::string what;
    std::expected<void, PathError> got;
  };
  std::vector<Case> cases;
  // The refusals must not depend on how the path is spelled, so a trailing slash and a "." are
  // tried as well. The messages repeat the path as it was given.
  cases.push_back({"write", fs_->write_file("/o/r/e", "x")});
  cases.push_back({"append", fs_->append_file("/o/r/e/", "x")});
  auto read = fs_->read_all("/o/r/./e");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().to_string(), "path is a directory: /o/r/./e");
  EXPECT_EQ(cases[0].got.error().to_string(), "path is a directory: /o/r/e");
  EXPECT_EQ(cases[1].got.error().to_string(), "path is a directory: /o/r/e/");
  // The log was not cleared between the three calls, so this covers them all: no truncation, write
  // or read was tried on the directory.
  EXPECT_TRUE(content_calls().empty());
}

TEST_F(FileOpsTest, MkdirOneAndAllTable) {
  ops_->add_link("/o/r/le", "e");
  ops_->add_link("/o/r/dangling", "missing");
  struct Case {
    std::string path;
    bool recursive;
    std::string error;  // empty: success
    std::size_t mkdirs;
  };
  // The cases run in order on one tree. Where a parent is missing or is a file, a plain `mkdir`
  // names that parent in its error, while the recursive form names the full path it was given.
  const std::vector<Case> cases = {
      {"/o/r/d/f", false, "path already exists: /o/r/d/f", 0},
      {"/o/r/e", false, "path already exists: /o/r/e", 0},
      {"/o/r/le", false, "path already exists: /o/r/le", 0},
      {"/o/r/nope/x", false, "path not found: /o/r/nope", 0},
      {"/o/r/n1", false, "", 1},
      {"/o/r/e", true, "", 0},
      {"/o/r/le/s/t", true, "", 2},
      // A name under a file is missing, and the file is what already exists on the way.
      {"/o/r/d/f/x", true, "path already exists: /o/r/d/f/x", 0},
      {"/o/r/d/f/x/y", true, "path already exists: /o/r/d/f/x/y", 0},
      {"/o/r/d/f/x", false, "path is not a directory: /o/r/d/f", 0},
      {"/o/r/d/f", true, "path already exists: /o/r/d/f", 0},
      // A link to nothing is an entry too: it is neither replaced nor made a directory through.
      {"/o/r/dangling", false, "path already exists: /o/r/dangling", 0},
      {"/o/r/dangling", true, "path already exists: /o/r/dangling", 0},
      {"/o/r/dangling/sub", true, "path already exists: /o/r/dangling/sub", 0},
  };
  for (const auto& c : cases) {
    // Cleared for each case so that the count below is that case's own; "/o/r/le/s/t" needs 2, for
    // "s" and "t", as the link already leads to a directory.
    ops_->clear_calls();
    auto got = fs_->mkdir(c.path, c.recursive);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.path << ": " << got.error().to_string();
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().to_string(), c.error) << c.path;
    }
    // Checked for refused cases too: a count of 0 shows the refusal came before any directory was
    // tried.
    EXPECT_EQ(ops_->calls_of({"mkdir"}).size(), c.mkdirs) << c.path;
  }
  // `kind` does not follow links, so what was made through "le" is looked for under "e", where the
  // link leads.
  EXPECT_EQ(ops_->kind("/o/r/e/s/t"), inode::InodeKind::Directory);
  EXPECT_EQ(ops_->kind("/o/r/dangling"), inode::InodeKind::Symlink);
}

TEST_F(FileOpsTest, WritesThroughDanglingLinksMakeTheTargetOrRefuse) {
  ops_->add_link("/o/r/to_new", "made.txt");
  ops_->add_link("/o/r/to_dir", "/o/r/e/appended.txt");
  ops_->add_link("/o/r/chain", "to_new");
  ops_->add_link("/o/r/outside", "/o/other/x");
  ops_->add_link("/o/r/no_dir", "nodir/f");
  struct Case {
    std::string path;
    bool append;
    std::string error;   // empty: success
    std::string target;  // where the bytes land
  };
  // The order matters: the first case makes "made.txt", and the third reaches the same file
  // through two links and appends to it.
  const std::vector<Case> cases = {
      {"/o/r/to_new", false, "", "/o/r/made.txt"},
      {"/o/r/to_dir", true, "", "/o/r/e/appended.txt"},
      {"/o/r/chain", true, "", "/o/r/made.txt"},
      {"/o/r/outside", false,
       "invalid argument: cannot create /o/r/outside: the symbolic link points outside its "
       "repository, to /o/other/x",
       ""},
      // As an open that creates: the directory above the target is not made.
      {"/o/r/no_dir", false, "path not found: /o/r/nodir", ""},
  };
  for (const auto& c : cases) {
    ops_->clear_calls();
    auto got = c.append ? fs_->append_file(c.path, "bytes") : fs_->write_file(c.path, "bytes");
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().to_string();
      // The link has to survive: the bytes go to its target, and the link is not replaced by a
      // file.
      EXPECT_EQ(ops_->kind(c.path), inode::InodeKind::Symlink) << c.path;
      EXPECT_EQ(ops_->kind(c.target), inode::InodeKind::File) << c.path;
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().to_string(), c.error) << c.path;
      // Directory making is part of this list, so the refusal for "nodir" also shows that it was
      // not made.
      EXPECT_TRUE(content_calls().empty()) << c.path;
    }
  }
  // The chain appended to what the first write made.
  EXPECT_EQ(ops_->content("/o/r/made.txt"), "bytesbytes");
}

TEST_F(FileOpsTest, ALinkNeverReplacesAnEntry) {
  // Covers a file, a directory and a link. For "lf" the link itself is the taken name, though it
  // leads somewhere.
  for (const std::string path : {"/o/r/d/f", "/o/r/e", "/o/r/lf"}) {
    auto got = fs_->symlink("anything", path);
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(got.error().to_string(), "path already exists: " + path);
  }
  EXPECT_EQ(ops_->content("/o/r/d/f"), "old content");
  EXPECT_EQ(ops_->kind("/o/r/e"), inode::InodeKind::Directory);
}

TEST_F(FileOpsTest, ReadDirKeepsTheListingsOrder) {
  // Made in an order that is not alphabetical: sorting would give a, m, z, so the expected z, a, m
  // fails if the listing is sorted.
  ops_->add_file("/o/r/e/z", "");
  ops_->add_dir("/o/r/e/a");
  ops_->add_link("/o/r/e/m", "z");
  auto got = fs_->read_dir("/o/r/e");
  ASSERT_TRUE(got.has_value());
  using K = inode::InodeKind;
  // "m" is reported as a link although it leads to a file: kinds are those of the entries
  // themselves.
  EXPECT_EQ(*got, (std::vector<DirEntry>{{"z", K::File}, {"a", K::Directory}, {"m", K::Symlink}}));
  ops_->add_dir("/o/r/hollow");
  auto empty = fs_->read_dir("/o/r/hollow");
  // An empty directory is a success with an empty list, not an error.
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto file = fs_->read_dir("/o/r/d/./f");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().to_string(), "path is not a directory: /o/r/d/./f");
}

TEST_F(FileOpsTest, LinksAreReadAsStoredAndTargetsLimitedTo4096Bytes) {
  ops_->add_link("/o/r/rel", "../x/./y");
  auto target = fs_->read_link("/o/r/rel");
  ASSERT_TRUE(target.has_value());
  // The text comes back unresolved and not normalised; the "." in it stays.
  EXPECT_EQ(*target, "../x/./y");
  EXPECT_EQ(fs_->read_link("/o/r/d/f").error().to_string(), "invalid argument: not a symlink");

  // Exactly 4096 bytes are accepted, so the limit is inclusive.
  EXPECT_TRUE(fs_->symlink(std::string(4096, 't'), "/o/r/ok").has_value());
  auto too_long = fs_->symlink(std::string(5000, 't'), "/o/r/nope");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().to_string(), "name too long: 5000 > 4096");
  // Bytes are counted, not characters.
  std::string wide;
  // Each round adds one character of two bytes in UTF-8, giving 4096 characters but 8192 bytes. A
  // limit counted in characters would let this one pass.
  for (int i = 0; i < 4096; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(fs_->symlink(wide, "/o/r/wide").error().to_string(), "name too long: 8192 > 4096");
  // A link needs a directory to hold its name, and "/" has none above it.
  EXPECT_EQ(fs_->symlink("t", "/").error().to_string(),
            "invalid argument: path has no parent directory");
}

}  // namespace
}  // namespace tulv::path
