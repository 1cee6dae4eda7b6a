/*
 * Checks how a cache registry divides one memory budget, and the disk space of each volume, among
 * cache bundles, and how the probe helpers read the machine's figures. The registry tests run over
 * a fake probe whose memory defaults to 8 GiB, which gives the 320 MiB budget behind the expected
 * shares. A bundle is registered first, then its resize callback is attached under the returned
 * key; later registrations and releases report new shares through it. Warnings are read from a log
 * sink, which must exist before the call under test.
 */
#include "data/cache/cache_registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "fake_registry_probe.h"
#include "util/log_capture.h"

namespace tulv::data {
namespace {

using testing::FakeRegistryProbe;
constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;

DiskCacheConfig auto_disk(std::filesystem::path p) {
  return DiskCacheConfig{DiskCacheConfig::Auto{std::move(p)}};
}
DiskCacheConfig enabled_disk(std::filesystem::path p, std::uint64_t max) {
  return DiskCacheConfig{DiskCacheConfig::Enabled{std::move(p), max}};
}
const DiskCacheConfig kNoDisk{};

std::size_t count(const log::CaptureSink& sink, std::string_view message) {
  return sink.with_message(message).size();
}

// The tests find events by these texts, so a change of wording in the registry has to be made here
// too.
constexpr std::string_view kExhausted =
    "cache memory budget exhausted — auto-sized caches will be minimal";
constexpr std::string_view kFirstWins =
    "disk cache pool already claimed by another TulvFileSystem on this mount — new bundle will "
    "run memory-only. Set DiskCacheConfig::Enabled { max_size_bytes } to opt out of the "
    "first-wins rule.";
constexpr std::string_view kTooSmall = "disk cache pool below minimum bundle size — disk disabled";
constexpr std::string_view kNoMount =
    "could not determine mount id for disk cache path — disk disabled";

// A thirty-second of 16 GiB is 512 MiB and stands; of 8 GiB it is 256 MiB, so the 320 MiB floor
// applies. A reported size of 0 counts as no size.
TEST(CacheRegistry, BudgetIsAThirtySecondOfMemoryWithAFloor) {
  struct Case {
    std::optional<std::uint64_t> memory;
    std::uint64_t total;
    std::uint64_t budget;
  };
  const Case kCases[] = {
      {16 * kGiB, 16 * kGiB, 512 * kMiB},
      {8 * kGiB, 8 * kGiB, 320 * kMiB},
      {4 * kGiB, 4 * kGiB, 320 * kMiB},
      {std::nullopt, 8 * kGiB, 320 * kMiB},  // no size reported: 8 GiB assumed
      {0, 8 * kGiB, 320 * kMiB},
  };
  for (const auto& c : kCases) {
    log::CaptureSink sink(log::Level::Info);
    CacheRegistry r(std::make_shared<FakeRegistryProbe>(c.memory));
    EXPECT_EQ(r.total_memory(), c.total);
    EXPECT_EQ(r.memory_budget(), c.budget);
    auto events = sink.with_message("cache registry initialized");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field_text("memory_budget"), std::to_string(c.budget));
    EXPECT_EQ(events[0].field_text("total_ram"), std::to_string(c.total));
  }
}

// A share is the budget less the explicit claims, divided by the number of automatic bundles: 320
// / 2 = 160 MiB for two, (320 - 20) / 2 = 150 beside the explicit bundle, then 300 and 320 as b
// and c go.
TEST(CacheRegistry, AutomaticBundlesShareWhatExplicitOnesLeaveAndAreResizedInOrder) {
  CacheRegistry r(std::make_shared<FakeRegistryProbe>());
  std::vector<std::pair<char, std::uint64_t>> calls;

  auto a = r.register_bundle(true, 0, kNoDisk);
  EXPECT_EQ(a.memory_bytes, 320 * kMiB);
  r.set_resize(a.key, [&](std::uint64_t m) { calls.emplace_back('a', m); });
  EXPECT_EQ(calls, (decltype(calls){{'a', 320 * kMiB}}));  // set again right after opening

  calls.clear();
  auto b = r.register_bundle(true, 0, kNoDisk);
  EXPECT_EQ(b.memory_bytes, 160 * kMiB);
  EXPECT_EQ(calls, (decltype(calls){{'a', 160 * kMiB}}));
  // Attaching calls back at once with 160 MiB; the clear below discards that, so the next check
  // sees just the effect of registering c.
  r.set_resize(b.key, [&](std::uint64_t m) { calls.emplace_back('b', m); });

  calls.clear();
  auto c = r.register_bundle(false, 20 * kMiB, kNoDisk);
  EXPECT_EQ(c.memory_bytes, 20 * kMiB);
  EXPECT_EQ(calls, (decltype(calls){{'a', 150 * kMiB}, {'b', 150 * kMiB}}));

  calls.clear();
  r.release(b.key);
  EXPECT_EQ(calls, (decltype(calls){{'a', 300 * kMiB}}));
  calls.clear();
  r.release(c.key);
  EXPECT_EQ(calls, (decltype(calls){{'a', 320 * kMiB}}));
  EXPECT_NE(a.key, b.key);
  EXPECT_NE(b.key, c.key);
}

TEST(CacheRegistry, ExplicitClaimsBeyondTheBudgetLeaveAutomaticBundlesNothing) {
  CacheRegistry r(std::make_shared<FakeRegistryProbe>());
  // Larger than the whole 320 MiB budget: the remainder must stop at 0, as an unsigned 320 - 400
  // would wrap to a huge share.
  r.register_bundle(false, 400 * kMiB, kNoDisk);
  log::CaptureSink sink(log::Level::Warn);
  auto a = r.register_bundle(true, 0, kNoDisk);
  EXPECT_EQ(a.memory_bytes, 0u);
  auto events = sink.with_message(kExhausted);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].field_text("explicit_claimed"), std::to_string(400 * kMiB));
  EXPECT_EQ(events[0].field_text("auto_count"), "1");
  EXPECT_EQ(events[0].field_text("per_auto"), "0");
}

// The limit is inclusive: 320 / 20 is exactly 16 MiB and is granted, while 320 / 21 falls short
// and gives 0 instead of a tiny cache.
TEST(CacheRegistry, SharesBelowSixteenMiBBecomeZero) {
  CacheRegistry r(std::make_shared<FakeRegistryProbe>());
  for (int i = 0; i < 19; ++i) r.register_bundle(true, 0, kNoDisk);
  log::CaptureSink sink(log::Level::Warn);
  EXPECT_EQ(r.register_bundle(true, 0, kNoDisk).memory_bytes, 16 * kMiB);  // 20 bundles
  EXPECT_EQ(count(sink, kExhausted), 0u);
  auto last = r.register_bundle(true, 0, kNoDisk);  // 21: 15.2 MiB each
  EXPECT_EQ(last.memory_bytes, 0u);
  EXPECT_EQ(count(sink, kExhausted), 2u);  // its own share, then the notification
  EXPECT_EQ(r.per_auto_budget(0), 0u);
  r.release(last.key);
  EXPECT_EQ(r.per_auto_budget(0), 16 * kMiB);
}

// An automatic disk gets a tenth of the free space, here 5 of 50 GiB. The claim goes by mount id,
// not by path, so /vol/b is refused for sharing mount 7 with /vol/a.
TEST(CacheRegistry, FirstAutomaticDiskOnAVolumeWinsUntilReleased) {
  auto probe = std::make_shared<FakeRegistryProbe>();
  probe->mount("/vol", 7, 50 * kGiB);
  CacheRegistry r(probe);

  auto first = r.register_bundle(true, 0, auto_disk("/vol/a"));
  ASSERT_TRUE(first.dir);
  EXPECT_EQ(*first.dir, "/vol/a");
  EXPECT_EQ(first.disk_bytes, 5 * kGiB);

  log::CaptureSink sink(log::Level::Warn);
  auto second = r.register_bundle(true, 0, auto_disk("/vol/b"));
  EXPECT_FALSE(second.dir);
  auto events = sink.with_message(kFirstWins);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field_text("mount_id"), "7");
  EXPECT_EQ(events[0].field_text("path"), "/vol/b");

  // The refused second bundle is still registered but holds no claim on the volume, so releasing
  // the first is enough.
  r.release(first.key);
  auto third = r.register_bundle(true, 0, auto_disk("/vol/c"));
  ASSERT_TRUE(third.dir);
  EXPECT_EQ(third.disk_bytes, 5 * kGiB);
}

TEST(CacheRegistry, EnabledDiskTakesTheVolumeButIsNeverChecked) {
  auto probe = std::make_shared<FakeRegistryProbe>();
  probe->mount("/vol", 7, 50 * kGiB);
  probe->mount("/other", 8, 50 * kGiB);
  CacheRegistry r(probe);

  auto a = r.register_bundle(true, 0, auto_disk("/vol/a"));
  auto e = r.register_bundle(true, 0, enabled_disk("/vol/e", 123));  // after an automatic one
  ASSERT_TRUE(a.dir && e.dir);
  EXPECT_EQ(e.disk_bytes, 123u);

  // Claims belong to one registry, so this one starts with both volumes free although it shares
  // the probe. Now the enabled disk comes first and blocks an automatic one on mount 7, but not on
  // mount 8.
  CacheRegistry r2(probe);
  r2.register_bundle(true, 0, enabled_disk("/vol/e", 123));
  EXPECT_FALSE(r2.register_bundle(true, 0, auto_disk("/vol/a")).dir);
  EXPECT_TRUE(r2.register_bundle(true, 0, auto_disk("/other/a")).dir);
}

TEST(CacheRegistry, AutomaticDiskNeedsAThousandMiBFree) {
  struct Case {
    std::uint64_t free;
    std::uint64_t granted;  // 0: refused
  };
  // A tenth of 999 MiB is 99.9 MiB, just too little; a tenth of 1000 MiB is granted. The last case
  // has a known mount without free space, so it too is refused as too small, not as lacking a
  // mount.
  const Case kCases[] = {{999 * kMiB, 0}, {1000 * kMiB, 100 * kMiB}, {0, 0}};
  for (const auto& c : kCases) {
    auto probe = std::make_shared<FakeRegistryProbe>();
    probe->mount("/vol", 7, c.free);
    CacheRegistry r(probe);
    log::CaptureSink sink(log::Level::Warn);
    auto claim = r.register_bundle(true, 0, auto_disk("/vol/not/yet/made"));
    EXPECT_EQ(claim.dir.has_value(), c.granted != 0) << c.free;
    EXPECT_EQ(claim.dir ? claim.disk_bytes : 0, c.granted);
    EXPECT_EQ(count(sink, kTooSmall), c.granted == 0 ? 1u : 0u);
  }
}

// The fake climbs from /nowhere to the root without finding a mount. That costs the bundle its
// disk part only; registration still returns a claim.
TEST(CacheRegistry, PathWithoutAMountRunsMemoryOnly) {
  CacheRegistry r(std::make_shared<FakeRegistryProbe>());  // no volumes at all
  log::CaptureSink sink(log::Level::Warn);
  auto claim = r.register_bundle(true, 0, auto_disk("/nowhere"));
  EXPECT_FALSE(claim.dir);
  EXPECT_EQ(count(sink, kNoMount), 1u);
  // A later automatic disk on any volume is not blocked by the refused one.
}

// The first 320 MiB comes from attaching the callback, the second from the release, which reports
// shares even when none has changed.
TEST(CacheRegistry, ReleaseOfAnUnknownKeyStillNotifies) {
  CacheRegistry r(std::make_shared<FakeRegistryProbe>());
  auto a = r.register_bundle(true, 0, kNoDisk);
  std::vector<std::uint64_t> calls;
  r.set_resize(a.key, [&](std::uint64_t m) { calls.push_back(m); });
  r.release(12345);
  EXPECT_EQ(calls, (std::vector<std::uint64_t>{320 * kMiB, 320 * kMiB}));
}

// The use count of held shows who keeps a callback alive: 1 is the test's own pointer alone, 2
// means the registry still stores a lambda with a copy.
TEST(CacheRegistry, CallbacksAreDroppedByReleaseReplacementOrAnUnknownKey) {
  CacheRegistry r(std::make_shared<FakeRegistryProbe>());
  auto a = r.register_bundle(true, 0, kNoDisk);
  auto held = std::make_shared<int>(0);
  int unknown_calls = 0;
  r.set_resize(999, [held, &unknown_calls](std::uint64_t) { ++unknown_calls; });
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(unknown_calls, 0);

  r.set_resize(a.key, [held](std::uint64_t) {});
  EXPECT_EQ(held.use_count(), 2);
  r.set_resize(a.key, [](std::uint64_t) {});
  EXPECT_EQ(held.use_count(), 1);
  r.set_resize(a.key, [held](std::uint64_t) {});
  r.release(a.key);
  EXPECT_EQ(held.use_count(), 1);
}

TEST(RegistryProbe, FreeSpaceUsesFullWidthArithmetic) {
  EXPECT_EQ(free_bytes_from_statvfs(4096, (1ull << 32) + 5), 4096 * ((1ull << 32) + 5));
  EXPECT_EQ(free_bytes_from_statvfs(1ull << 40, 1ull << 40), UINT64_MAX);  // saturates
  EXPECT_EQ(free_bytes_from_statvfs(0, 123), 0u);
}

TEST(RegistryProbe, ReadsMemTotalFromMeminfo) {
  EXPECT_EQ(parse_meminfo_total("MemTotal:       16384 kB\nMemFree: 1 kB\n"), 16384u * 1024);
  EXPECT_EQ(parse_meminfo_total("MemFree: 1 kB\n"), std::nullopt);
  EXPECT_EQ(parse_meminfo_total("MemTotal: lots\n"), std::nullopt);
}

TEST(RegistryProbe, LinuxProbeJudgesAMissingPathByItsNearestAncestor) {
  LinuxRegistryProbe probe;
  auto tmp = std::filesystem::temp_directory_path();
  auto missing = tmp / "tulv-no-such-dir" / "deeper";
  ASSERT_TRUE(probe.mount_id(tmp));
  EXPECT_EQ(probe.mount_id(missing), probe.mount_id(tmp));
  EXPECT_TRUE(probe.free_bytes(missing));
  // The explicit length keeps the NUL inside the path. Read as a C string it would end at /tmp/a
  // and be answered for a different path.
  EXPECT_EQ(probe.mount_id(std::string("/tmp/a\0b", 8)), std::nullopt);
  auto mem = probe.physical_memory();
  ASSERT_TRUE(mem);
  EXPECT_GT(*mem, 0u);
}

}  // namespace
}  // namespace tulv::data
