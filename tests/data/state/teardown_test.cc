/*
 * Runs one full life cycle of a data instance: build it, store a blob in the memory tier, drop the
 * last reference, wait for the after-teardown callback, then build a second instance over the same
 * directory and read the blob back. The callback passes its thread id through a promise, which is
 * both the proof of where the closing ran and the signal that it has ended. The fixture's registry
 * and directory outlive the first instance, so the second one can find what the first one wrote.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "data/cache/cache_registry.h"
#include "data/cache/registry_probe.h"
#include "data/tulv_data.h"

namespace tulv::data {
namespace {

using namespace std::chrono_literals;

// Reports 16 GiB of memory and nothing about mounts or free space, so the host's real figures do
// not enter the test.
class MemoryOnlyProbe final : public RegistryProbe {
 public:
  std::optional<std::uint64_t> physical_memory() override { return 16ull << 30; }
  std::optional<std::int64_t> mount_id(const std::filesystem::path&) override {
    return std::nullopt;
  }
  std::optional<std::uint64_t> free_bytes(const std::filesystem::path&) override {
    return std::nullopt;
  }
};

class TulvDataTeardown : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<TulvData> make() {
    CoreOptions options = CoreOptions::defaults();
    options.memory_cache.value = MemoryCacheConfig::Explicit{64 << 20};
    options.disk_cache.value = DiskCacheConfig::Enabled{dir_, 64 << 20};
    auto data = TulvData::create(options, TulvDataEnv{.registry = &registry_, .clock = nullptr});
    EXPECT_TRUE(data.has_value()) << data.error().to_string();
    return data ? *data : nullptr;
  }

  // The process id keeps test processes that run at the same time apart, while both instances
  // within one test get the same path.
  const std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("tulv-data-teardown-" + std::to_string(::getpid()));
  CacheRegistry registry_{std::make_shared<MemoryOnlyProbe>()};
};

// The last release may come from a JavaScript finaliser: writing the memory tier to disk must
// not happen on that thread, and must still happen.
TEST_F(TulvDataTeardown, TheLastReleaseClosesTheCachesOnABackgroundThread) {
  std::promise<std::thread::id> closed_on;
  auto data = make();
  ASSERT_TRUE(data);
  data->set_after_teardown([&] { closed_on.set_value(std::this_thread::get_id()); });
  const client::Oid blob = *client::Oid::from_hex("0123456789abcdef0123456789abcdef01234567");
  data->blobs()->insert(blob, std::make_shared<const std::string>("kept across instances"));
  // Held weakly, because a shared pointer here would keep the cache alive and the expiry check
  // below could not pass.
  std::weak_ptr<BlobCache> blobs = data->blobs();

  data.reset();
  // Taking the future after the reset loses nothing: a promise keeps its value if the callback has
  // already run.
  auto closed = closed_on.get_future();
  ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
  EXPECT_NE(closed.get(), std::this_thread::get_id());
  EXPECT_TRUE(blobs.expired());

  // The memory tier reached the disk: a new instance over the same directory finds the blob.
  auto reopened = make();
  ASSERT_TRUE(reopened);
  auto found = reopened->blobs()->get(blob);
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  ASSERT_TRUE(found->has_value());
  // The three dereferences go through the expected, the optional and the shared pointer to the
  // string.
  EXPECT_EQ(***found, "kept across instances");
}

}  // namespace
}  // namespace tulv::data
