/*
 * Pins the default option values, the debug text of revision selectors and the rules that choose
 * the WAL and ephemeral directories. Options feed the storage side in two ways:
 * WalConfig::from_options takes over the WAL timings and chunk size, while the directory functions
 * combine the configured WAL path with the disk-cache setting. With a disk cache, both directories
 * sit at fixed places under its path; without one, they are temporary directories numbered from a
 * counter shared within the process.
 */
#include "data/core_options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "data/default_ignore_rules.h"
#include "storage/storage_dirs.h"
#include "storage/write_wal.h"

namespace tulv::storage {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(CoreOptions, DefaultsAreExact) {
  data::CoreOptions o = data::CoreOptions::defaults();
  EXPECT_FALSE(o.prefetch_max_depth);
  EXPECT_EQ(o.prefetch_permits, 8u);
  EXPECT_EQ(o.max_cache_fill_ratio, 0.8);
  EXPECT_TRUE(o.prefetch_enabled);
  EXPECT_TRUE(std::holds_alternative<data::MemoryCacheConfig::Auto>(o.memory_cache.value));
  EXPECT_TRUE(std::holds_alternative<data::DiskCacheConfig::Disabled>(o.disk_cache.value));
  EXPECT_TRUE(o.orgs.empty());
  EXPECT_EQ(o.wal_dir, fs::temp_directory_path() / "tulvfs-wal");
  EXPECT_EQ(o.wal_idle_flush, 500ms);
  EXPECT_EQ(o.wal_max_dirty_age, 500ms);
  EXPECT_EQ(o.wal_sweep_period, 100ms);
  // 67108864 is 64 * 1024 * 1024, so a WAL chunk is 64 MiB by default.
  EXPECT_EQ(o.wal_chunk_size, 67108864u);
  EXPECT_TRUE(o.api_base_url.starts_with("https://"));
  EXPECT_TRUE(o.vcs_url.starts_with("https://"));
  ASSERT_TRUE(o.ignore_rules);
  EXPECT_EQ(*o.ignore_rules, data::default_ignore_rules());
  EXPECT_EQ(o.uid, ::getuid());
  EXPECT_EQ(o.gid, ::getgid());

  // The directory comes from the second argument and not from o.wal_dir, so a caller can pass a
  // path it has already resolved.
  WalConfig wal = WalConfig::from_options(o, "/x");
  EXPECT_EQ(wal.dir, "/x");
  EXPECT_EQ(wal.idle_flush, 500ms);
  EXPECT_EQ(wal.max_dirty_age, 500ms);
  EXPECT_EQ(wal.sweep_period, 100ms);
  EXPECT_EQ(wal.chunk_size, 67108864u);
}

// Only what the running process supplies may differ between a plain record and the defaults.
TEST(CoreOptions, PlainRecordMatchesDefaultsOutsideRunTimeFields) {
  const data::CoreOptions defaults = data::CoreOptions::defaults();
  data::CoreOptions plain;
  // A plain record leaves the path empty instead of asking the system for its temporary directory,
  // so it is filled in before the records are compared.
  EXPECT_TRUE(plain.wal_dir.empty());
  plain.wal_dir = defaults.wal_dir;
  plain.uid = defaults.uid;
  plain.gid = defaults.gid;
  EXPECT_EQ(plain, defaults);
  EXPECT_EQ(plain.api_base_url, defaults.api_base_url);
  EXPECT_EQ(plain.ignore_rules, defaults.ignore_rules);
}

TEST(RevSelector, DebugForms) {
  client::ChangeId::Bytes b{};
  // One non-zero byte away from the start shows the byte order and the decimal form: 17 has to be
  // printed second.
  b[1] = 17;
  EXPECT_EQ(data::RevSelector::bookmark("main").debug_string(), "Bookmark(\"main\")");
  EXPECT_EQ(data::RevSelector::empty_root().debug_string(), "EmptyRoot");
  EXPECT_EQ(data::RevSelector::change(client::ChangeId(b)).debug_string(),
            "Change(ChangeId([0, 17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]))");
}

TEST(StorageDirs, WalDirFollowsDiskCacheOnlyWhenLeftAtDefault) {
  const fs::path def = data::default_wal_dir();
  const data::DiskCacheConfig disabled;
  const data::DiskCacheConfig automatic{data::DiskCacheConfig::Auto{"/cache"}};
  const data::DiskCacheConfig enabled{data::DiskCacheConfig::Enabled{"/cache", 1000}};
  struct Case {
    fs::path configured;
    const data::DiskCacheConfig* disk;
    fs::path want;
  };
  // The last two rows spell the default path differently, with a trailing slash and with a "."
  // component. They must still count as the default, so comparing the raw text would not do. A
  // path such as "/mine" is kept even when there is a disk cache.
  const Case cases[] = {
      {def, &automatic, "/cache/wal"},
      {def, &enabled, "/cache/wal"},
      {def, &disabled, def},
      {"/mine", &automatic, "/mine"},
      {def.string() + "/", &automatic, "/cache/wal"},
      {def.parent_path() / "." / "tulvfs-wal", &automatic, "/cache/wal"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_wal_dir(c.configured, *c.disk), c.want) << c.configured;
  }
  EXPECT_EQ(choose_wal_dir(def, automatic), "/cache/wal");
  EXPECT_EQ(choose_ephemeral_dir(enabled), "/cache/ephemeral");
}

TEST(StorageDirs, WithoutDiskCacheEachHeapGetsAFreshNumberedDirectory) {
  const data::DiskCacheConfig disabled;
  fs::path eph = choose_ephemeral_dir(disabled);
  // Has to directly follow the ephemeral choice: both draw from the same counter, so a draw in
  // between would break the e + 1 check below.
  fs::path wal = choose_wal_dir(data::default_wal_dir(), disabled);
  // "{prefix}-{pid}-{sequence}"
  auto sequence_after = [](const fs::path& p, const std::string& prefix) -> long long {
    std::string name = p.filename().string();
    std::string head = prefix + "-" + std::to_string(::getpid()) + "-";
    // -1 marks a name with another prefix or pid. For pid 42, "tulvfs-wal-42-5" has the head
    // "tulvfs-wal-42-" and yields 5.
    if (!name.starts_with(head)) return -1;
    return std::stoll(name.substr(head.size()));
  };
  long long e = sequence_after(eph, "tulvfs-ephemeral");
  long long w = sequence_after(wal, "tulvfs-wal");
  // Needed before the next check: an unmatched ephemeral name gives -1, and a WAL number of 0
  // would then pass as e + 1.
  ASSERT_GE(e, 0) << eph;
  EXPECT_EQ(w, e + 1) << wal;
  EXPECT_EQ(eph.parent_path(), fs::temp_directory_path());
}

}  // namespace
}  // namespace tulv::storage
