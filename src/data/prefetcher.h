#pragma once

// The prefetcher: warms the "blobs" cache in the background. Scheduling a tree walks it and its
// subtrees and pulls the content of every file (and every side of every conflict) into the cache,
// so that later reads are served locally. Bounds:
// - a byte budget per scheduled tree (soft: fetches already started finish and are counted);
// - an optional maximum depth;
// - a fill ratio of the "blobs" memory tier: a walk that starts below it stops descending once a
//   sample reaches it; a walk that starts at or above it is not limited by it;
// - `permits` blob fetches at once across all walks.
// Every tree id and blob id is handled at most once in the prefetcher's life, whatever the
// outcome. Nothing is reported to callers: failures are DEBUG events and the work goes on.
//
// Threads: walks and fetches are tasks of the prefetcher's own thread pool, whose threads run at
// a lower priority than the host's; it holds none while idle (they start with work and retire
// 10 s after it). A walk never waits for its children (they are counted, not
// awaited). The files a walk lists wait as the shared listing and a position in it, not as
// tasks, so a large tree's backlog costs little; one is handed to a fetch when a permit is free
// and no foreground call of the host is queued (see util/foreground_calls.h): while calls wait
// for a thread, no new download competes with them. A fetch waiting holds no thread.
//
// Lifetime: `create` returns the handle the inode layer keeps. Running tasks share the inner
// state, and through it the data layer. Dropping the handle sets the stop flag and stops the
// pool without waiting: queued tasks are dropped, running ones end at their next step, so the
// data layer is let go soon after. Thread-safety: `schedule` may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "client/ids.h"
#include "data/core_options.h"
#include "data/tree_edit.h"

namespace tulv::data {

class TulvData;

inline constexpr std::string_view kPrefetchTarget = "tulvfs_core::prefetch";

struct PrefetcherOptions {
  std::size_t max_threads = 32;  // of the prefetcher's own pool
};

class Prefetcher {
 public:
  using Options = PrefetcherOptions;

  // `budget_bytes` bounds what one scheduled tree may fetch (see `default_budget`).
  static std::shared_ptr<Prefetcher> create(const PrefetchConfig& config,
                                            std::shared_ptr<TulvData> data,
                                            std::uint64_t budget_bytes, Options options = {});
  // The "blobs" cache's memory capacity now plus its disk bytes.
  static std::uint64_t default_budget(const TulvData& data);

  ~Prefetcher();
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;

  // Starts a background walk of `tree` unless this tree was scheduled or walked before. Returns
  // at once; never fails.
  void schedule(std::string org, std::string repo, const client::Oid& tree);
  // Trees a write of this instance made (`derived`, the written directory first, with `edits`
  // applied to it): each counts as walked when the tree it was made from was scheduled before,
  // the written one only when every file the edits bring is in "blobs" or was handled already.
  // A walk of them would find only what was fetched or tried for the trees before, and the
  // written content, which is cached. The others are scheduled by their lookups as any tree.
  void take_derived(std::span<const DerivedTree> derived, std::span<const TreeEdit> edits);

  std::uint64_t budget_bytes() const;
  double max_fill_ratio() const;

  // Progress figures, for tests and diagnostics.
  struct Stats {
    std::uint64_t walks_started = 0;
    std::uint64_t fetches_started = 0;
    std::uint64_t fetches_done = 0;   // ended, successfully or not
    std::uint64_t fetching_now = 0;   // holding a permit
    std::uint64_t peak_fetching = 0;  // most fetches holding permits at once
    std::uint64_t outstanding = 0;    // walks, listings with files to fetch, and fetches
    bool held_back = false;           // files wait while foreground calls are queued
  };
  Stats stats() const;
  // Blocks until `done(stats)` holds; re-checked whenever a task starts or ends.
  void wait_for(const std::function<bool(const Stats&)>& done) const;
  // Blocks until no walk or fetch is queued, waiting or running.
  void wait_idle() const;

  struct Core;

 private:
  explicit Prefetcher(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace tulv::data
