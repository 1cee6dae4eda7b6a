#include "data/cache/disk_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "temp_dir.h"
#include "util/log_capture.h"

namespace tulv::data {
namespace {

using testing::TempDir;

std::shared_ptr<DiskStore> open_store(const std::filesystem::path& dir) {
  auto s =
      DiskStore::open(DiskStoreOptions{"test", dir, 1 << 20, Compression::None, false, {}, {}});
  EXPECT_TRUE(s && *s);
  return s ? *s : nullptr;
}

std::optional<std::string> read(DiskStore& store, const std::string& key) {
  auto found = store.lookup(key);
  if (found.kind != DiskStore::Lookup::Kind::OnDisk) return std::nullopt;
  auto bytes = store.read(key, found);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::nullopt;
}

// A value evicted from memory is reserved on disk before its bytes are written; whatever
// happens to the key in between must win over the late write.
TEST(DiskStore, WriteInFlightLosesToRemovalAndToNewerWrites) {
  TempDir dir;
  auto store = open_store(dir.path());
  DiskStore::Garbage g;
  auto value = std::make_shared<const std::string>("old text");

  // Removal between reservation and write: the write lands nowhere.
  std::uint64_t seq = store->reserve("k1", value, g);
  EXPECT_EQ(store->lookup("k1").kind, DiskStore::Lookup::Kind::Pending);
  store->invalidate("k1", g);
  DiskStore::dispose(g);
  ASSERT_TRUE(store->write("k1", seq, "old text"));
  EXPECT_EQ(read(*store, "k1"), std::nullopt);

  // Two reservations: the older write is dropped, the newer one kept.
  std::uint64_t older = store->reserve("k2", value, g);
  std::uint64_t newer = store->reserve("k2", value, g);
  ASSERT_TRUE(store->write("k2", newer, "new"));
  ASSERT_TRUE(store->write("k2", older, "old"));
  EXPECT_EQ(read(*store, "k2"), "new");

  EXPECT_EQ(store->entry_count(), 1u);
  std::size_t files = 0;
  for (const auto& de : std::filesystem::directory_iterator(dir.path())) {
    files += de.path().filename() != "LOCK";
  }
  EXPECT_EQ(files, 1u);  // no file of a dropped write stays behind
}

// An eviction may remove an entry between a reader's lookup and its opening of the file: that is
// a miss like any other. A file gone while its entry still stands is damage, and is reported.
TEST(DiskStore, AnEntryGoneBetweenLookupAndReadIsAQuietMissUnlessStillIndexed) {
  struct Case {
    const char* name;
    bool range;    // read_range instead of read
    bool evicted;  // the entry left the index (an eviction); else only its file went
    std::size_t warnings;
  };
  const Case kCases[] = {
      {"read after eviction", false, true, 0},
      {"range after eviction", true, true, 0},
      {"read of a vanished file", false, false, 1},
      {"range of a vanished file", true, false, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = open_store(dir.path());
    DiskStore::Garbage g;
    ASSERT_TRUE(store->write("k", store->reserve("k", nullptr, g), "value"));
    auto found = store->lookup("k");
    ASSERT_EQ(found.kind, DiskStore::Lookup::Kind::OnDisk);
    if (c.evicted) {
      store->invalidate("k", g);
      DiskStore::dispose(g);
    } else {
      std::filesystem::remove(dir.path() / DiskStore::file_name("k", found.seq));
    }
    log::CaptureSink sink(log::Level::Warn);
    auto got = c.range ? store->read_range("k", found, 1, 2) : store->read("k", found);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, std::nullopt);
    EXPECT_EQ(sink.events().size(), c.warnings);
    EXPECT_EQ(store->entry_count(), 0u);
  }
}

TEST(DiskStore, LaterSequenceWinsWhenTwoFilesOfOneKeySurviveACrash) {
  TempDir dir;
  {
    auto store = open_store(dir.path());
    DiskStore::Garbage g;
    ASSERT_TRUE(store->write("k", store->reserve("k", nullptr, g), "first"));
  }
  // A crash after the rename of a second write but before the first file's unlink.
  {
    auto store = open_store(dir.path());
    DiskStore::Garbage g;
    std::uint64_t seq = store->reserve("k", nullptr, g);
    auto first = dir.path() / DiskStore::file_name("k", seq - 1);
    auto keep = dir.path() / "keep";
    std::filesystem::copy_file(first, keep);
    ASSERT_TRUE(store->write("k", seq, "second"));
    std::filesystem::rename(keep, first);
  }
  auto store = open_store(dir.path());
  EXPECT_EQ(read(*store, "k"), "second");
  EXPECT_EQ(store->entry_count(), 1u);
}

}  // namespace
}  // namespace tulv::data
