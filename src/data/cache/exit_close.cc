/*
 * Holds a process-wide list of close callbacks, pruned of dead caches at each registration and
 * emptied in one step before the callbacks run.
 */
#include "data/cache/exit_close.h"

#include <mutex>
#include <vector>

#include "util/no_destructor.h"

namespace tulv::data {

namespace {

struct TrackedCache {
  std::weak_ptr<const void> cache;
  std::move_only_function<void()> close;
};

struct Tracked {
  std::mutex mu;
  std::vector<TrackedCache> caches;  // guarded by mu
};

Tracked& tracked() {
  static util::NoDestructor<Tracked> t;
  return *t;
}

}  // namespace

namespace detail {

void track_disk_cache(std::weak_ptr<const void> cache, std::move_only_function<void()> close) {
  // Declared before the lock, so destroyed after the lock is released.
  std::vector<TrackedCache> gone;  // released outside the lock
  auto& t = tracked();
  std::lock_guard lock(t.mu);
  for (auto it = t.caches.begin(); it != t.caches.end();) {
    if (it->cache.expired()) {
      gone.push_back(std::move(*it));
      it = t.caches.erase(it);
    } else {
      ++it;
    }
  }
  t.caches.push_back(TrackedCache{std::move(cache), std::move(close)});
}

}  // namespace detail

void close_tracked_disk_caches() {
  std::vector<TrackedCache> caches;
  {
    auto& t = tracked();
    std::lock_guard lock(t.mu);
    // Closes can block, so they run from a private list with the lock free; a second call finds
    // these entries gone.
    caches.swap(t.caches);
  }
  for (auto& c : caches) c.close();
}

}  // namespace tulv::data
