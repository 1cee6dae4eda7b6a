/*
 * Opens the ephemeral store and the WAL storage from one set of options and checks where their
 * chunk files land. Both live under the disk-cache path, and opening there wipes what an earlier
 * run left behind. While one instance holds those directories, a second one is moved to fresh
 * temporary directories and a message is logged for each heap. The returned store and heap objects
 * must therefore stay alive for as long as a test relies on the directories being held.
 */
#include "storage/instance_storage.h"

#include <gtest/gtest.h>

#include <fstream>

#include "../test_dir.h"
#include "storage/heap_vec.h"
#include "util/log_capture.h"

namespace tulv::storage {
namespace {

namespace fs = std::filesystem;
using testing::TestDir;

data::CoreOptions options_with_cache(const fs::path& cache) {
  data::CoreOptions o = data::CoreOptions::defaults();
  o.disk_cache.value = data::DiskCacheConfig::Auto{cache};
  // Chunks of 1 MiB instead of the default keep the files small; the file size check in the next
  // test depends on this value.
  o.wal_chunk_size = 1 << 20;
  return o;
}

TEST(InstanceStorage, DiskCachePathHoldsBothHeapsAndStaleFilesAreWiped) {
  TestDir t;
  fs::create_directories(t / "cache/wal");
  // Numbered 7 because a new heap with a single chunk writes only chunk_0.bin, so the file can
  // disappear only by being wiped.
  std::ofstream(t / "cache/wal/chunk_7.bin") << "left by a crashed run";
  auto o = options_with_cache(t / "cache");
  auto store = open_ephemeral_store(o, 1 << 20);
  ASSERT_TRUE(store) << store.error().to_string();
  auto wal = open_wal_storage(o);
  ASSERT_TRUE(wal) << wal.error().to_string();
  EXPECT_EQ((*store)->heap().directory(), t / "cache/ephemeral/heap_chunks");
  EXPECT_TRUE(fs::exists(t / "cache/ephemeral/heap_chunks/chunk_0.bin"));
  EXPECT_EQ(wal->config.dir, t / "cache/wal");
  EXPECT_EQ(wal->heap->chunk_files().size(), 1u);
  EXPECT_FALSE(fs::exists(t / "cache/wal/chunk_7.bin"));
  EXPECT_EQ(fs::file_size(t / "cache/wal/chunk_0.bin"), 1u << 20);
}

// A second instance on the same disk-cache path must not wipe the first one's chunk files.
TEST(InstanceStorage, SecondInstanceOnSameCachePathFallsBackToTemporaryDirectories) {
  TestDir t;
  auto o = options_with_cache(t / "cache");
  auto store1 = open_ephemeral_store(o, 1 << 20);
  auto wal1 = open_wal_storage(o);
  ASSERT_TRUE(store1 && wal1);
  // Real bytes in the first WAL heap, read back after the second open to show that its chunk file
  // was left intact.
  auto kept = HeapVec::from_slice(*wal1->heap, std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_TRUE(kept);

  log::CaptureSink sink;
  auto store2 = open_ephemeral_store(o, 1 << 20);
  auto wal2 = open_wal_storage(o);
  ASSERT_TRUE(store2 && wal2);
  EXPECT_NE((*store2)->heap().directory(), (*store1)->heap().directory());
  EXPECT_NE(wal2->config.dir, wal1->config.dir);
  EXPECT_TRUE(wal2->config.dir.filename().string().starts_with("tulvfs-wal-"));
  // One message for the ephemeral heap and one for the WAL heap; the sink was created after the
  // first instance had opened.
  EXPECT_EQ(sink.with_message(
                    "heap directory is held by another instance; using a fresh temporary directory")
                .size(),
            2u);
  EXPECT_TRUE(fs::exists(t / "cache/wal/chunk_0.bin"));
  EXPECT_EQ(kept->to_vector(), (std::vector<std::uint8_t>{1, 2, 3}));

  fs::path temp_wal = wal2->config.dir;
  // A temporary WAL directory goes away together with its heap, unlike the ephemeral one below.
  wal2->heap.reset();
  EXPECT_FALSE(fs::exists(temp_wal));
  // The ephemeral directory itself outlives its heap by design; this test made it.
  fs::path temp_ephemeral = (*store2)->heap().directory().parent_path();
  // The path had to be taken before this reset, since it is reached through the store. Its parent
  // is what gets removed, because the heap sits one level down.
  store2->reset();
  fs::remove_all(temp_ephemeral);
}

TEST(InstanceStorage, UncreatableEphemeralDirectoryIsSystemFault) {
  TestDir t;
  // A regular file stands where the cache directory would be, so no directory can be created
  // beneath it.
  std::ofstream(t / "file") << "x";
  auto o = options_with_cache(t / "file");
  auto store = open_ephemeral_store(o, 1 << 20);
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().to_string().starts_with("system error: ")) << store.error().to_string();
  EXPECT_TRUE(store.error().to_string().ends_with(")")) << store.error().to_string();
}

}  // namespace
}  // namespace tulv::storage
