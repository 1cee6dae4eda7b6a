/*
 * Builds file system instances under different settings and checks the state they start in: the
 * first inode records and numbers, cache sizes, directories on disk, the prefetcher and the
 * background sweeper. The tests also cover failures, where a broken organisation is skipped but a
 * sweeper that cannot start makes construction fail. Tests that need a disk cache take a scratch
 * path from the fixture class, and an instance has to be destroyed before that path is removed,
 * because its heaps keep chunk files there.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "inode/tulv_ll.h"
#include "inode/wal_link.h"
#include "ll_fixture.h"
#include "util/log_capture.h"

namespace tulv::inode {
namespace {

namespace fs = std::filesystem;

class ConstructionTest : public testing::LlFixture {
 protected:
  // Besides running at the end of a test, this is called by hand between the cases of the cache
  // size test. The error code overload keeps a failed removal from throwing.
  void TearDown() override {
    std::error_code ec;
    if (!scratch_.empty()) fs::remove_all(scratch_, ec);
  }
  // A fresh directory for disk caches.
  fs::path scratch() {
    // The process id and the test name keep test processes that run side by side apart. Two calls
    // within one test give the same path, and the second wipes what the first one held.
    scratch_ = fs::temp_directory_path() /
               ("tulv-inode-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removes what an earlier run may have left and does not create the directory again, so the
    // instance under test has to make it.
    fs::remove_all(scratch_);
    return scratch_;
  }
  fs::path scratch_;
};

TEST_F(ConstructionTest, WithoutOrganisationsTheRootIsTheOnlyRecord) {
  data::CoreOptions o = options();
  o.orgs.clear();
  auto ll = build(o);
  ASSERT_TRUE(ll);
  EXPECT_EQ(ll->table().itable().size(), 1u);
  // The root has number 1, so the next number to hand out is 2.
  EXPECT_EQ(ll->table().peek_counter(), 2u);
  auto root = ll->table().get(kRootIno);
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->attr.parent);
  EXPECT_EQ(root->attr.perm, 0755);
  EXPECT_EQ(root->attr.itype, InodeKind::Directory);
  EXPECT_EQ(root->name, "");
  EXPECT_TRUE(root->backing.is_local());
  // Construction itself takes no counted reference on the root.
  EXPECT_EQ(root->refcount, 0u);
  EXPECT_EQ(root->attr.uid, o.uid);
}

TEST_F(ConstructionTest, AnOrganisationWhoseClientFailsIsSkippedAndItsNumberNeverUsed) {
  data::CoreOptions o = options();
  // A line break cannot travel in a header, so this organisation's client cannot be built.
  o.orgs = {data::OrgConfig{"broken", {}, "bad\nkey", std::nullopt},
            data::OrgConfig{"acme", {}, testing::kApiKey, std::nullopt}};
  // Installed before the build so that it catches what construction logs.
  log::CaptureSink sink;
  auto ll = build(o);
  ASSERT_TRUE(ll);
  // Numbers are dealt out in the order of the list: the broken organisation used up 2 before it
  // was skipped, acme got 3 and the next free number is 4.
  EXPECT_EQ(ll->table().orgs().ino_of("acme"), 3u);
  EXPECT_FALSE(ll->table().orgs().ino_of("broken"));
  EXPECT_FALSE(ll->table().contains(2));
  EXPECT_EQ(ll->table().peek_counter(), 4u);
  auto events = sink.with_message("failed to create a tulv client for org broken. skipping...");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Error);
  // The organisation's name is part of the message text, not a separate field.
  EXPECT_TRUE(events[0].fields.empty());

  // Later names never reuse 2.
  auto root = ll->root();
  auto listed = ll->opendir(root);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->entries.size(), 1u);
  EXPECT_EQ(listed->entries[0].attr.ino, 3u);
  // The first new name takes 4, although 2 has no record.
  EXPECT_EQ(ll->child_ino(3, "x"), 4u);
}

TEST_F(ConstructionTest, ConflictCacheSizesFollowTheCacheSettings) {
  // One combination of cache settings and the conflict cache sizes it must lead to. A row sets at
  // most one of disk_auto and disk_max; with neither, the options keep the disk setting they came
  // with.
  struct Case {
    const char* what;
    bool disk_auto;
    std::optional<std::uint64_t> disk_max;  // Enabled with this maximum
    std::optional<std::uint64_t> memory;    // Explicit memory budget
    bool has_disk;
    // Compared only if has_disk is true.
    std::uint64_t disk_bytes;
    std::uint64_t memory_bytes;
  };
  // The conflict cache gets a twentieth of an explicit budget: 1,000,000,000 bytes of disk give
  // 50,000,000, and 320 MiB of memory give 16 MiB. The automatic settings give 128 MiB on disk and
  // 16 MiB in memory.
  const Case kCases[] = {
      {"disabled", false, std::nullopt, std::nullopt, false, 0, 16 * testing::kMiB},
      {"auto", true, std::nullopt, std::nullopt, true, 134217728, 16 * testing::kMiB},
      {"enabled 1e9", false, 1'000'000'000, std::nullopt, true, 50'000'000, 16 * testing::kMiB},
      {"explicit 320 MiB", false, std::nullopt, 320 * testing::kMiB, false, 0, 16 * testing::kMiB},
  };
  for (const auto& c : kCases) {
    data::CoreOptions o = options();
    if (c.disk_auto) o.disk_cache.value = data::DiskCacheConfig::Auto{scratch()};
    if (c.disk_max) o.disk_cache.value = data::DiskCacheConfig::Enabled{scratch(), *c.disk_max};
    if (c.memory) {
      o.memory_cache.value = data::MemoryCacheConfig::Explicit{*c.memory};
    } else {
      o.memory_cache.value = data::MemoryCacheConfig::Auto{};
    }
    auto ll = build(o);
    ASSERT_TRUE(ll) << c.what;
    EXPECT_EQ(ll->conflicts()->has_disk(), c.has_disk) << c.what;
    if (c.has_disk) {
      EXPECT_EQ(ll->conflicts()->disk_capacity(), c.disk_bytes) << c.what;
    }
    EXPECT_EQ(ll->conflicts()->memory_capacity(), c.memory_bytes) << c.what;
    // The instance must go before its directory does, and the next case starts with an empty path.
    ll.reset();
    TearDown();
  }
}

TEST_F(ConstructionTest, DirectoriesLiveUnderTheDiskCachePath) {
  const fs::path p = scratch();
  data::CoreOptions o = options();
  o.disk_cache.value = data::DiskCacheConfig::Auto{p};
  auto ll = build(o);
  ASSERT_TRUE(ll);
  // The ephemeral store keeps its heap one level further down than the write buffer does, which
  // the next test relies on when it asks for the parent path.
  EXPECT_EQ(ll->ephemeral().heap().directory(), p / "ephemeral" / "heap_chunks");
  EXPECT_TRUE(fs::exists(p / "ephemeral" / "heap_chunks" / "chunk_0.bin"));
  EXPECT_EQ(ll->file_wal()->heap().directory(), p / "wal");
  EXPECT_TRUE(fs::exists(p / "wal" / "chunk_0.bin"));
  EXPECT_TRUE(fs::is_directory(p / "conflicts"));
  ll.reset();
  // The heaps take their chunk files and directories with them.
  EXPECT_FALSE(fs::exists(p / "wal"));
  EXPECT_FALSE(fs::exists(p / "ephemeral" / "heap_chunks"));
}

TEST_F(ConstructionTest, WithoutADiskCacheEachInstanceTakesFreshTemporaryDirectories) {
  auto a = build();
  auto b = build();
  ASSERT_TRUE(a && b);
  const std::string pid = std::to_string(::getpid());
  auto seq = [&](const fs::path& dir, const std::string& prefix) {
    // A name has the form prefix-pid-number, and the 2 below skips both hyphens. For
    // "tulvfs-wal-123-7" the offset is 10 + 3 + 2 = 15, which leaves "7".
    const std::string name = dir.filename().string();
    EXPECT_TRUE(name.starts_with(prefix + "-" + pid + "-")) << name;
    return std::stoull(name.substr(prefix.size() + pid.size() + 2));
  };
  const auto a_eph = seq(a->ephemeral().heap().directory().parent_path(), "tulvfs-ephemeral");
  const auto a_wal = seq(a->file_wal()->heap().directory(), "tulvfs-wal");
  const auto b_eph = seq(b->ephemeral().heap().directory().parent_path(), "tulvfs-ephemeral");
  const auto b_wal = seq(b->file_wal()->heap().directory(), "tulvfs-wal");
  // Both kinds of folder draw from one counter for the whole process, the ephemeral store before
  // the write buffer. If a starts at 5, the four numbers are 5, 6, 7 and 8.
  EXPECT_EQ(a_wal, a_eph + 1);
  EXPECT_EQ(b_eph, a_wal + 1);
  EXPECT_EQ(b_wal, b_eph + 1);
  // The temporary folders go with their instance, the ephemeral store's own folder included.
  const fs::path a_dirs[] = {a->ephemeral().heap().directory().parent_path(),
                             a->file_wal()->heap().directory()};
  // The paths were copied above because they can no longer be asked for once the instance is gone.
  a.reset();
  for (const auto& dir : a_dirs) EXPECT_FALSE(fs::exists(dir)) << dir;
}

TEST_F(ConstructionTest, PrefetcherOnlyWhenEnabledAndTheSweeperStartsThroughTheSpawner) {
  int spawned = 0;
  RuntimeOptions runtime;
  data::TaskSpawner threads = data::detached_thread_spawner();
  // Counts the tasks and passes them on to real threads. The counter is declared before the
  // instances, so it outlives those that hold this spawner.
  runtime.task_spawner = [&spawned, threads](data::SpawnTask task) {
    ++spawned;
    return threads(std::move(task));
  };
  data::CoreOptions o = options();
  o.prefetch_enabled = true;
  auto with = build(o, runtime);
  ASSERT_TRUE(with);
  EXPECT_TRUE(with->prefetcher());
  // The one task is the sweeper; having a prefetcher adds none during construction.
  EXPECT_EQ(spawned, 1);
  {
    // The slot is read under the sweeper's mutex because the sweeper runs on another thread.
    std::lock_guard lock(with->file_wal()->sweeper_mutex());
    EXPECT_TRUE(with->file_wal()->sweeper_slot().has_value());
  }
  auto without = build(options(), runtime);
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->prefetcher());
  EXPECT_EQ(spawned, 2);
}

TEST_F(ConstructionTest, ASweeperThatCannotStartFailsConstruction) {
  RuntimeOptions runtime;
  runtime.task_spawner = [](data::SpawnTask) -> data::SpawnResult {
    return std::unexpected(data::SpawnError{"no threads left"});
  };
  // Called directly, since the error itself is checked here and build gives back just a pointer.
  auto ll = TulvLL::new_with_runtime_options(options(), runtime);
  ASSERT_FALSE(ll.has_value());
  ASSERT_TRUE(ll.error().get_if<util::Fault>());
  EXPECT_EQ(ll.error().to_string(), "system error: could not start a task: no threads left");
}

TEST_F(ConstructionTest, TheWriteBufferIsSetOnce) {
  auto ll = build();
  ASSERT_TRUE(ll);
  storage::WriteWal* first = ll->file_wal();
  ASSERT_NE(first, nullptr);
  // Placed beside the first buffer's directory under a name of its own, so the two heaps do not
  // share chunk files.
  auto heap = storage::EphemeralHeap::open(ll->file_wal()->heap().directory().parent_path() /
                                               ("second-wal-" + std::to_string(::getpid())),
                                           1 << 20);
  ASSERT_TRUE(heap.has_value());
  auto second = storage::WriteWal::create(std::move(*heap), storage::WalConfig{},
                                          std::make_shared<WalLink>(ll));
  auto set = ll->set_file_wal(second);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().get_if<util::Fault>()->message(), "file_wal already initialized");
  // The refused call must leave the first buffer in place.
  EXPECT_EQ(ll->file_wal(), first);
}

TEST_F(ConstructionTest, ConstructionMakesNoNetworkRequest) {
  auto ll = build();
  ASSERT_TRUE(ll);
  // Both counters are checked, the REST requests and the calls the test server recorded.
  EXPECT_EQ(rest_requests(), 0u);
  EXPECT_TRUE(server_->controls().calls().empty());
}

}  // namespace
}  // namespace tulv::inode
