#pragma once

// The process's register of open caches with a disk part, so that a process that ends without
// dropping them (an explicit exit, an uncaught exception) still writes their memory parts to disk
// and the next process starts warm, as after a natural end.
//
// Thread-safety: any thread. Lifetime: the register is never destroyed; it holds only weak
// handles, so it keeps no cache open.

#include <functional>
#include <memory>
#include <utility>

#include "data/cache/hybrid_cache.h"

namespace tulv::data {

namespace detail {
// `close` runs at most once, and only while `cache` is alive; entries of caches gone meanwhile
// are dropped as others are added.
void track_disk_cache(std::weak_ptr<const void> cache, std::move_only_function<void()> close);
}  // namespace detail

// Registers `cache` when it has a disk part.
template <class K, class T>
void track_disk_cache(const std::shared_ptr<HybridCache<K, T>>& cache) {
  if (!cache || !cache->has_disk()) return;
  detail::track_disk_cache(cache, [weak = std::weak_ptr<HybridCache<K, T>>(cache)] {
    if (auto alive = weak.lock()) alive->close();
  });
}

// Closes every registered cache still open (see `HybridCache::close`) on the calling thread and
// forgets them. Meant for the process's exit: each close waits for the disk operations already
// using its cache, so call it on a thread that may wait.
void close_tracked_disk_caches();

}  // namespace tulv::data
