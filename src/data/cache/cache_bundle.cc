/*
 * Claims memory and disk from the registry, opens "trees" and "blobs" within that claim, and gives
 * it back when the bundle goes. `open` must claim first, since the claim's figures size both
 * caches, and installs the resize callback last, once both exist. A bundle whose `registry_` is
 * null has no claim to release, which keeps moves and `drop` from releasing one twice.
 */
#include "data/cache/cache_bundle.h"

#include <utility>
#include <variant>

namespace tulv::data {

MemoryClaim memory_claim(const MemoryCacheConfig& config) {
  if (std::holds_alternative<MemoryCacheConfig::Auto>(config.value)) return {true, 0};
  if (const auto* e = std::get_if<MemoryCacheConfig::Explicit>(&config.value)) {
    return {false, e->bytes};
  }
  return {false, 0};
}

std::expected<OpenedCacheBundle, CacheError> CacheBundle::open(
    bool auto_memory, std::uint64_t explicit_memory, const DiskCacheConfig& disk,
    std::shared_ptr<CacheMetricsStore> metrics, CacheRegistry& registry) {
  const CacheClaim claim = registry.register_bundle(auto_memory, explicit_memory, disk);
  const std::uint64_t m = claim.memory_bytes;
  const std::uint64_t d = claim.dir ? claim.disk_bytes : 0;
  // Each cache gets a registry object of its own over the one shared store.
  auto registry_for = [&]() -> std::shared_ptr<MetricsRegistry> {
    return metrics ? std::make_shared<InMemoryRegistry>(metrics) : nullptr;
  };

  CacheSizes tree_sizes{m / 5, std::nullopt, d / 5, Compression::None};
  CacheSizes blob_sizes{m - m / 5, std::nullopt, d - d / 5, Compression::None};
  if (claim.dir) {
    tree_sizes.dir = *claim.dir / "trees";
    blob_sizes.dir = *claim.dir / "blobs";
  }
  auto trees = build_tree_cache(tree_sizes, registry_for());
  if (!trees) {
    registry.release(claim.key);
    return std::unexpected(std::move(trees.error()));
  }
  auto blobs = build_blob_cache(blob_sizes, registry_for());
  if (!blobs) {
    // No callback holds a copy yet, so this handle goes before the claim is released.
    trees->reset();
    registry.release(claim.key);
    return std::unexpected(std::move(blobs.error()));
  }
  // The callback holds its own shared handles, copied here before the return below moves the
  // originals away.
  registry.set_resize(claim.key, [t = *trees, b = *blobs](std::uint64_t budget) {
    split_memory_budget(*t, *b, budget);
  });
  return OpenedCacheBundle{CacheBundle(std::move(*trees), std::move(*blobs), claim.key, &registry),
                           d - d / 5, d};
}

CacheBundle::CacheBundle(CacheBundle&& other) noexcept
    : trees_(std::move(other.trees_)),
      blobs_(std::move(other.blobs_)),
      key_(other.key_),
      registry_(std::exchange(other.registry_, nullptr)) {}

CacheBundle& CacheBundle::operator=(CacheBundle&& other) noexcept {
  if (this != &other) {
    // The old claim is released while `key_` still names it; overwriting the key first would lose
    // it.
    drop();
    trees_ = std::move(other.trees_);
    blobs_ = std::move(other.blobs_);
    key_ = other.key_;
    registry_ = std::exchange(other.registry_, nullptr);
  }
  return *this;
}

CacheBundle::~CacheBundle() { drop(); }

void CacheBundle::drop() {
  // The resize callback shares both caches, so they can close below only once the release has
  // dropped it.
  if (registry_) std::exchange(registry_, nullptr)->release(key_);
  trees_.reset();
  blobs_.reset();
}

}  // namespace tulv::data
