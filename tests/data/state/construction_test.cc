/*
 * Builds TulvData bundles against a local CacheRegistry and checks how construction and
 * destruction affect cache budgets, ignore rules and registry claims. A fake probe fixes the
 * memory figure, so the sizes do not depend on the machine running the tests. Each test declares
 * its registry before its bundles, because the environment carries the registry as a raw pointer
 * and it has to outlive them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "data/cache/cache_registry.h"
#include "data/cache/registry_probe.h"
#include "data/default_ignore_rules.h"
#include "data/tulv_data.h"
#include "util/log_capture.h"

namespace tulv::data {
namespace {

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// A machine with 16 GiB of memory and no disk figures.
class FixedProbe final : public RegistryProbe {
 public:
  std::optional<std::uint64_t> physical_memory() override { return 16 * kGiB; }
  std::optional<std::int64_t> mount_id(const std::filesystem::path&) override {
    return std::nullopt;
  }
  std::optional<std::uint64_t> free_bytes(const std::filesystem::path&) override {
    return std::nullopt;
  }
};

std::shared_ptr<TulvData> make(CacheRegistry& registry,
                               CoreOptions options = CoreOptions::defaults()) {
  auto data = TulvData::create(options, TulvDataEnv{.registry = &registry, .clock = nullptr});
  // The message is evaluated only when the check fails, so error() is never called on a bundle
  // that was created. EXPECT does not stop the test, so callers assert on the returned pointer
  // before using it.
  EXPECT_TRUE(data.has_value()) << data.error().to_string();
  return data ? *data : nullptr;
}

TEST(TulvDataNew, SplitsAnExplicitBudgetAndStartsEmpty) {
  CacheRegistry registry(std::make_shared<FixedProbe>());
  CoreOptions options = CoreOptions::defaults();
  options.memory_cache.value = MemoryCacheConfig::Explicit{1'000'000'000};
  auto data = make(registry, options);
  ASSERT_TRUE(data);
  // One fifth of the explicit budget goes to trees and four fifths to blobs: 1,000,000,000 bytes
  // become 200,000,000 and 800,000,000.
  EXPECT_EQ(data->trees()->memory_capacity(), 200'000'000u);
  EXPECT_EQ(data->blobs()->memory_capacity(), 800'000'000u);
  EXPECT_EQ(data->blobs_disk_bytes(), 0u);
  EXPECT_EQ(data->total_disk_bytes(), 0u);
  EXPECT_FALSE(data->has_repo_state("acme", "site"));
  EXPECT_FALSE(data->is_ignored("acme", "site", ".DS_Store", false));
}

TEST(TulvDataNew, ReportsTheGlobalIgnoreRules) {
  CacheRegistry registry(std::make_shared<FixedProbe>());
  struct Case {
    const char* name;
    std::optional<std::string> rules;
    // Left empty when the case does not compare the count.
    std::string rule_count;
    std::string enabled;
  };
  const Case cases[] = {
      {"built-in rules", std::string(default_ignore_rules()), "", "true"},
      {"empty text: the guard rule alone", std::string(), "1", "true"},
      {"no text", std::nullopt, "0", "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The matcher is compiled during construction, so the sink must be in place before make(). A
    // new sink for each case keeps the expected number of events at one.
    log::CaptureSink sink(log::Level::Info);
    CoreOptions options = CoreOptions::defaults();
    options.ignore_rules = c.rules;
    auto data = make(registry, options);
    ASSERT_TRUE(data);
    auto events = sink.with_message("compiled global tulvignore matcher");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "tulvfs_core::tulv_data");
    if (!c.rule_count.empty()) {
      EXPECT_EQ(events[0].field_text("rule_count"), c.rule_count);
    }
    EXPECT_EQ(events[0].field_text("enabled"), c.enabled);
    // Only absent text gives a null matcher; empty text still yields one, because of the guard
    // rule.
    EXPECT_EQ(data->global_ignore() != nullptr, c.enabled == "true");
  }
}

TEST(TulvDataNew, DroppingReleasesTheClaimBeforeTheCachesGo) {
  CacheRegistry registry(std::make_shared<FixedProbe>());
  auto first = make(registry);
  auto second = make(registry);
  ASSERT_TRUE(first && second);
  std::promise<void> torn_down;
  first->set_after_teardown([&] { torn_down.set_value(); });
  // Read while both bundles hold a claim, as the baseline for the growth expected once the first
  // is gone.
  const std::uint64_t shared = second->blobs()->memory_capacity();
  // Weak, so that the test does not itself keep the cache alive.
  std::weak_ptr<BlobCache> first_blobs = first->blobs();

  first.reset();
  // The remaining bundle got the freed share at once.
  EXPECT_GT(second->blobs()->memory_capacity(), shared);
  // The claim is given back by the time reset() returns, but the caches may go later, so expiry is
  // checked only after the teardown callback has run.
  torn_down.get_future().wait();
  EXPECT_TRUE(first_blobs.expired());
}

TEST(TulvDataNew, ACacheThatCannotOpenFailsConstruction) {
  CacheRegistry registry(std::make_shared<FixedProbe>());
  const auto file = std::filesystem::temp_directory_path() /
                    ("tulv-data-not-a-dir-" + std::to_string(::getpid()));
  // The temporary stream closes at the end of this statement, leaving a regular file where the
  // disk cache needs a directory.
  std::ofstream(file) << "x";
  CoreOptions options = CoreOptions::defaults();
  options.disk_cache.value = DiskCacheConfig::Enabled{file, 64 * 1024 * 1024};
  auto data = TulvData::create(options, TulvDataEnv{.registry = &registry, .clock = nullptr});
  // Removed before the assertions, since a failing ASSERT returns at once and would leave the file
  // behind.
  std::filesystem::remove(file);
  ASSERT_FALSE(data.has_value());
  EXPECT_TRUE(data.error().to_string().starts_with("system error: ")) << data.error().to_string();

  // Nothing stays claimed: the next bundle gets what a bundle alone in a registry gets.
  auto alone = make(registry);
  CacheRegistry fresh_registry(std::make_shared<FixedProbe>());
  auto reference = make(fresh_registry);
  ASSERT_TRUE(alone && reference);
  EXPECT_EQ(alone->blobs()->memory_capacity(), reference->blobs()->memory_capacity());
}

}  // namespace
}  // namespace tulv::data
