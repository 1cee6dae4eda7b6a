/*
 * Races eight threads against one repository through the inode layer and checks that no write is
 * lost. The threads wait on a latch so that their first calls overlap. Each thread reports into
 * its own slot of a vector, which needs no lock because the main thread reads it after the joins.
 * One test creates separate files, the other changes a single file that is already held.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "inode/tulv_ll.h"
#include "view_fixture.h"

namespace tulv::inode {
namespace {

using testing::bytes;
using ConcurrentWriteTest = testing::ViewFixture;

constexpr int kThreads = 8;

TEST_F(ConcurrentWriteTest, EightWritersOfOneRepositoryAllLand) {
  const Ino site = ref({}).ino();
  std::latch start(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const std::string name = fmt::format("f{}.txt", i);
      const std::string text = fmt::format("file {}\n", i);
      start.arrive_and_wait();
      auto made = ll_->create(site, name, 0644);
      if (!made) {
        failures[i] = made.error().to_string();
        return;
      }
      auto wrote = ll_->write(made->entry.ino(), 0, bytes(text));
      auto flushed = ll_->flush_file(made->entry.ino());
      // If both calls fail, the flush error replaces the write error in the slot.
      if (!wrote) failures[i] = wrote.error().to_string();
      if (!flushed) failures[i] = flushed.error().to_string();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(failures[i], "") << "f" << i;

  auto dir = ll_->opendir(ref({}));
  ASSERT_TRUE(dir.has_value()) << dir.error().to_string();
  std::set<std::string> names;
  for (const auto& e : ll_->readdir(*dir)) names.insert(e.name);
  auto files = repo_->working_files(our_change());
  ASSERT_TRUE(files.has_value());
  for (int i = 0; i < kThreads; ++i) {
    const std::string name = fmt::format("f{}.txt", i);
    EXPECT_TRUE(names.contains(name)) << name;
    EXPECT_EQ(files->at(name), fmt::format("file {}\n", i));
    auto found = ll_->lookup(ref({}), name);
    ASSERT_TRUE(found.has_value()) << name;
    EXPECT_EQ(read_all(found->ref), fmt::format("file {}\n", i));
  }
  // The writers raced to be first to change the repository; a single CreateChange call shows that
  // they all ended up in the same change.
  EXPECT_EQ(calls("CreateChange"), 1u);
}

TEST_F(ConcurrentWriteTest, RacingFirstChangesOfAHeldFileUnderAnIgnoreRuleLoseNothing) {
  InodeRef log = ref({"debug.log"});
  std::latch start(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  std::string expected;
  for (int i = 0; i < kThreads; ++i) {
    // A piece is 8 bytes while i has one digit, so thread 3 fills bytes 24 to 31 and no two writes
    // overlap. The last piece ends at byte 64, the length the odd threads truncate to.
    const std::string piece = fmt::format("thread {}", i);
    expected += piece;
    threads.emplace_back([&, i, piece] {
      start.arrive_and_wait();
      // Half of them truncate first; every write lies within the cut length.
      if (i % 2 == 1) {
        if (auto cut = ll_->truncate(log, 8 * kThreads); !cut) {
          failures[i] = cut.error().to_string();
          return;
        }
      }
      if (auto wrote = ll_->write(log.ino(), 8 * i, bytes(piece)); !wrote) {
        failures[i] = wrote.error().to_string();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(failures[i], "") << "thread " << i;
  EXPECT_EQ(read_all(log), expected);
  // The service holds the file: it is uploaded like any other.
  const auto ops = calls("ApplyOps");
  ASSERT_TRUE(ll_->file_wal()->flush(log.ino()).has_value());
  EXPECT_GT(calls("ApplyOps"), ops);
}

}  // namespace
}  // namespace tulv::inode
