// The path layer over a real `TulvLL` and the in-memory test service.

#include "path/tulv_fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tulv_fs_fixture.h"

namespace tulv::path {
namespace {

using testing::ObservedOps;
using testing::TulvFsTest;

TEST_F(TulvFsTest, CreateInstallsThePinHookAndKeepsTheCallersSpawner) {
  inode::TulvLL::Env env;
  env.clock = clock_;
  auto fs = TulvFs::create(options(), inode::RuntimeOptions{}, env);
  ASSERT_TRUE(fs.has_value()) << fs.error().to_string();
  EXPECT_EQ((*fs)->root().ino(), inode::kRootIno);
  EXPECT_NE(dynamic_cast<PinHook*>((*fs)->ll()->invalidator().get()), nullptr);
  EXPECT_EQ(read(**fs, "/acme/site/README.md"), "hello\n");

  // A pin the inode layer drops is gone, and the directory's count with it.
  auto src = (*fs)->resolve("/acme/site/src/main.cc");
  ASSERT_TRUE(src.has_value());
  const Ino dir = *src->attr.parent;
  ASSERT_TRUE((*fs)->pinned_dirs().contains(dir));
  const std::uint64_t before = refcount(*(*fs)->ll(), dir);
  (*fs)->ll()->invalidator()->invalidate_entry(dir, "main.cc");
  EXPECT_TRUE((*fs)->pinned_dirs().contains(dir));
  (*fs)->ll()->invalidator()->invalidate_inode(dir);
  EXPECT_FALSE((*fs)->pinned_dirs().contains(dir));
  EXPECT_EQ(refcount(*(*fs)->ll(), dir), before - 1);

  inode::RuntimeOptions failing;
  failing.task_spawner = [](data::SpawnTask) -> data::SpawnResult {
    return std::unexpected(data::SpawnError{"no threads left"});
  };
  auto refused = TulvFs::create(options(), failing, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<storage::FsError>());
  EXPECT_EQ(to_js_error(refused.error()),
            JsError::generic_failure("system error: could not start a task: no threads left"));
}

TEST_F(TulvFsTest, PinsAndReferencesOutliveTheFileSystem) {
  auto fs = make_fs();
  ASSERT_TRUE(fs);
  auto kept = fs->resolve("/acme/site/src");
  ASSERT_TRUE(kept.has_value());
  std::shared_ptr<PinnedDirs> pins = std::shared_ptr<PinnedDirs>(fs, &fs->pinned_dirs());
  std::weak_ptr<inode::TulvLL> ll = fs->ll();
  fs.reset();
  EXPECT_TRUE(ll.expired() == false);  // `pins` still holds the path layer
  pins.reset();
  EXPECT_TRUE(ll.expired());
  kept->ref.reset();
}

TEST_F(TulvFsTest, ConcurrentWalksPinADirectoryOnce) {
  auto fs = make_fs();
  ASSERT_TRUE(fs);
  // Loaded first, so that the count before the walks is the table's own.
  ASSERT_TRUE(fs->resolve("/acme/site").has_value());
  auto src = fs->resolve("/acme/site/src");
  ASSERT_TRUE(src.has_value());
  const Ino dir = src->ref.ino();
  const std::uint64_t before = refcount(*fs->ll(), dir);
  constexpr int kThreads = 8;
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      go.arrive_and_wait();
      for (int j = 0; j < 20; ++j) EXPECT_TRUE(fs->resolve("/acme/site/src/main.cc").has_value());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refcount(*fs->ll(), dir), before + 1);
  const std::vector<Ino> pinned = fs->pinned_dirs().inodes();
  EXPECT_EQ(std::count(pinned.begin(), pinned.end(), dir), 1);
}

TEST_F(TulvFsTest, ConcurrentAppendsAllLand) {
  auto fs = make_fs();
  ASSERT_TRUE(fs);
  constexpr int kWriters = 16;
  struct Case {
    std::string path;
    std::string before;  // the file's content before the appends; a missing file reads ""
  };
  // A missing file is made by whichever append comes first, the others append to it.
  const std::vector<Case> cases = {{"/acme/site/README.md", "hello\n"},
                                   {"/acme/site/notes/new.txt", ""}};
  std::uint64_t sent = 0;
  for (const Case& c : cases) {
    std::latch go(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        auto done = fs->append_file(c.path, fmt::format("line {:2}\n", i));
        EXPECT_TRUE(done.has_value()) << done.error().to_string();
      });
    }
    for (auto& t : threads) t.join();
    const std::string text = read(*fs, c.path);
    EXPECT_TRUE(text.starts_with(c.before)) << text;
    for (int i = 0; i < kWriters; ++i) {
      const std::string line = fmt::format("line {:2}\n", i);
      EXPECT_NE(text.find(line), std::string::npos) << line << " missing from:\n" << text;
    }
    EXPECT_EQ(text.size(), c.before.size() + kWriters * std::string("line  0\n").size()) << text;
    // Every append with content is sent at once.
    sent += kWriters;
    EXPECT_EQ(calls("ApplyOps"), sent) << c.path;
  }
}

TEST_F(TulvFsTest, AReaderWaitsOutAnOverwriteAndSeesItsBytes) {
  std::shared_ptr<TulvFs> fs;
  std::optional<std::thread> reader;
  std::string read_back;
  fs = make_fs([&](std::shared_ptr<inode::TulvLL> ll) {
    return std::make_shared<ObservedOps>(ll, [&](std::string_view op, Ino ino) {
      if (op != "replace" || reader) return;
      // Between the new bytes and their flush: a reader now queues behind the write.
      reader.emplace([&] { read_back = read(*fs, "/acme/site/src/main.cc"); });
      while (fs->write_locks().users(ino) < 2) std::this_thread::yield();
    });
  });
  ASSERT_TRUE(fs);
  const auto ops = calls("ApplyOps");
  ASSERT_TRUE(fs->write_file("/acme/site/src/main.cc", "replaced\n").has_value());
  ASSERT_TRUE(reader.has_value());
  reader->join();
  EXPECT_EQ(read_back, "replaced\n");
  EXPECT_EQ(calls("ApplyOps"), ops + 1);
  // Empty data empties the file at the service too before the call returns.
  ASSERT_TRUE(fs->write_file("/acme/site/src/main.cc", "").has_value());
  EXPECT_EQ(calls("ApplyOps"), ops + 2);
  EXPECT_EQ(read(*fs, "/acme/site/src/main.cc"), "");
}

TEST_F(TulvFsTest, BufferedContentIsTheOldOrTheNewWhileAnOverwriteRuns) {
  // Content the sweeper may take up at any moment: dirty in the write buffer since long ago.
  std::shared_ptr<inode::TulvLL> raw;
  std::vector<std::string> seen;
  auto fs = make_fs([&](std::shared_ptr<inode::TulvLL> ll) {
    raw = ll;
    return std::make_shared<ObservedOps>(ll, [&](std::string_view op, Ino ino) {
      if (op != "write" && op != "setattr" && op != "replace") return;
      auto bytes = raw->file_wal()->read(ino, 0, 1 << 20);
      ASSERT_TRUE(bytes.has_value());
      seen.emplace_back(bytes->begin(), bytes->end());
    });
  });
  ASSERT_TRUE(fs);
  auto file = fs->resolve("/acme/site/src/main.cc");
  ASSERT_TRUE(file.has_value());
  const Ino ino = file->ref.ino();
  for (const std::string content : {"much longer content than before\n", "x"}) {
    ASSERT_TRUE(raw->write(ino, 0, inode::testing::bytes("unflushed")).has_value());
    // Checked before the clock makes the entry old enough for the sweeper, which may take it up
    // from then on.
    ASSERT_TRUE(raw->file_wal()->entry_state(ino)->dirty);
    clock_->advance(std::chrono::seconds(1));
    seen.clear();
    ASSERT_TRUE(fs->write_file("/acme/site/src/main.cc", content).has_value());
    ASSERT_FALSE(seen.empty());
    // What the sweeper may upload at any step: never empty, never new bytes over an old tail.
    for (const auto& s : seen) EXPECT_TRUE(s == "unflushed" || s == content) << s;
    EXPECT_EQ(seen.back(), content);
    EXPECT_EQ(read(*fs, "/acme/site/src/main.cc"), content);
    EXPECT_FALSE(raw->file_wal()->entry_state(ino)->dirty);
  }
}

TEST_F(TulvFsTest, RefusalsLeaveTheServiceUntouched) {
  auto fs = make_fs();
  ASSERT_TRUE(fs);
  const std::string repo = "it is the root directory of repository acme/site";
  for (auto [path, why] : std::vector<std::pair<std::string, std::string>>{
           {"/", "it is the root directory"},
           {"/acme", "it is the directory of organisation acme"},
           {"/acme/site", repo},
           {"/acme/site/src/..", repo}}) {
    auto refused = fs->rm(path, true, false);
    ASSERT_FALSE(refused.has_value()) << path;
    EXPECT_EQ(refused.error().to_string(), "invalid argument: cannot remove " + path + ": " + why);
  }
  // The last step would refuse a start that ends in "..": nothing below it goes first.
  auto dot_dot = fs->rm("/acme/site/src/lib/..", true, false);
  ASSERT_FALSE(dot_dot.has_value());
  EXPECT_EQ(dot_dot.error().to_string(), "invalid argument: path has no file name component");
  auto nul = fs->write_file(std::string("/acme/site/n\0x.txt", 18), "x");
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().to_string(), "invalid argument: NUL byte in path component");
  auto into_itself = fs->cp("/acme/site/src", "/acme/site/src/lib/copy", true);
  ASSERT_FALSE(into_itself.has_value());
  EXPECT_EQ(into_itself.error().to_string(),
            "invalid argument: cannot copy /acme/site/src into itself, /acme/site/src/lib/copy");
  EXPECT_EQ(calls("ApplyOps"), 0u);
  EXPECT_EQ(calls("CreateChange"), 0u);
  EXPECT_EQ(read(*fs, "/acme/site/src/lib/util.cc"), "// util\n");
}

TEST_F(TulvFsTest, ErrorsOfTheInodeLayerKeepTheirText) {
  auto fs = make_fs();
  ASSERT_TRUE(fs);
  auto missing = fs->read_file("/acme/site/nope.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(to_js_error(missing.error()),
            JsError::generic_failure("path not found: /acme/site/nope.txt"));
  auto outside = fs->write_file("/acme/file", "x");
  ASSERT_FALSE(outside.has_value());
  ASSERT_TRUE(outside.error().is<storage::FsError>());
  EXPECT_EQ(to_js_error(outside.error()).code, "GenericFailure");
}

TEST_F(TulvFsTest, CallsThatResetsOverlapStartOverFromTheirPaths) {
  // Another writer's commits reset the repository's view now and then while calls walk it: every
  // `every`-th lookup or make first resets it, detaching the directories the call holds.
  std::atomic<int> seen{0};
  std::atomic<int> every{0};
  std::weak_ptr<inode::TulvLL> weak;
  auto fs = make_fs([&](std::shared_ptr<inode::TulvLL> ll) {
    weak = ll;
    return std::make_shared<ObservedOps>(
        ll, [](std::string_view, Ino) {},
        [&](std::string_view, Ino) {
          const int n = every.load();
          if (n == 0 || ++seen % n != 0) return;
          if (auto held = weak.lock()) {
            ASSERT_TRUE(
                held->reset_repo_state("acme", "site", inode::ResetKind::SameChange).has_value());
          }
        });
  });
  ASSERT_TRUE(fs);
  std::string deep = "/acme/site/src";
  for (int i = 0; i < 12; ++i) deep += "/d" + std::to_string(i);
  every = 0;
  ASSERT_TRUE(fs->mkdir(deep, true).has_value());

  // Longer than the longest walk below, so that a step started over gets through; the first
  // reset comes in the middle of the first walk.
  every = 31;
  seen = 31 - 6;
  auto dir = fs->stat(deep, true);
  ASSERT_TRUE(dir.has_value()) << dir.error().to_string();
  EXPECT_EQ(dir->itype, inode::InodeKind::Directory);
  auto made = fs->mkdir(deep + "/e0/e1/e2/e3/e4/e5/e6/e7", true);
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  auto listed = fs->read_dir(deep + "/e0/e1/e2/e3/e4/e5/e6");
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  EXPECT_EQ(*listed, (std::vector<DirEntry>{{"e7", inode::InodeKind::Directory}}));
  auto removed = fs->rm(deep + "/e0", true, false);
  ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
  every = 0;
  EXPECT_FALSE(fs->resolve(deep + "/e0").has_value());
  EXPECT_EQ(read(*fs, "/acme/site/src/main.cc"), "int main() {}\n");
}

}  // namespace
}  // namespace tulv::path
