#include "data/prefetcher.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <ranges>
#include <thread>
#include <utility>

#include "data/tulv_data.h"
#include "util/concurrent_map.h"
#include "util/foreground_calls.h"
#include "util/log.h"
#include "util/semaphore.h"
#include "util/thread_pool.h"

namespace tulv::data {
namespace {

using namespace std::chrono_literals;

// How much lower than the process the prefetcher's threads run (a nice value added).
constexpr int kNiceStep = 10;
// How long fetches held back by queued foreground calls wait before they look again.
constexpr auto kHoldBackPoll = 1ms;

// Lowers the calling thread's priority once: the prefetcher's threads give way to the host's.
void lower_thread_priority() {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (errno != 0) return;
  // Failing leaves the thread as it was, which costs speed only.
  (void)::setpriority(PRIO_PROCESS, tid, std::min(now + kNiceStep, 19));
}

// Shared by the root walk of one scheduled tree and all its subtree walks and fetches.
struct WalkState {
  double start_fill_ratio = 0;
  std::atomic<std::uint64_t> fetched_bytes{0};
};

// The files (and conflict sides) of one walked listing that are still to be handed to fetches,
// in listing order. The listing is the one the "trees" cache shares, so a waiting listing costs
// a position, not a copy of its names: the backlog of a large tree stays small.
struct PendingListing {
  std::string org;
  std::string repo;
  std::shared_ptr<const TreeListing> listing;
  std::ranges::iterator_t<const TreeListing> next;
  std::size_t side = 0;  // within a conflict entry at `next`: its adds, then its removes
  std::shared_ptr<WalkState> walk;
};

struct FetchJob {
  std::string org;
  std::string repo;
  std::string name;  // the entry's name, for the failure event
  client::Oid blob;
  std::shared_ptr<WalkState> walk;
  bool conflict_side = false;
  std::optional<std::uint64_t> size;  // from the blob's tree entry; a conflict side's is unknown
};

}  // namespace

struct Prefetcher::Core : std::enable_shared_from_this<Core> {
  Core(const PrefetchConfig& config, std::shared_ptr<TulvData> d, std::uint64_t budget,
       const Options& options)
      : max_depth(config.max_depth),
        data(std::move(d)),
        budget_bytes(budget),
        max_fill_ratio(std::clamp(config.max_fill_ratio, 0.0, 1.0)),
        fetch_permits(static_cast<std::size_t>(config.permits)),
        // No thread while there is nothing to prefetch: an instance kept alive with nothing to
        // do (a forgotten watcher's) costs none, and a thread retires after 10 s idle.
        pool(util::ThreadPoolOptions{
            .name = "tulv-prefetch", .min_threads = 0, .max_threads = options.max_threads}) {}

  const std::optional<std::uint64_t> max_depth;
  const std::shared_ptr<TulvData> data;
  const std::uint64_t budget_bytes;
  const double max_fill_ratio;
  util::ConcurrentMap<client::Oid, bool> tree_ids;  // sets: the value is unused
  util::ConcurrentMap<client::Oid, bool> blob_ids;
  util::Semaphore fetch_permits;
  util::ThreadPool pool;
  std::atomic<bool> stop{false};

  mutable std::mutex mu;
  mutable std::condition_variable changed;  // notified under mu whenever `stats` changes
  Stats stats;                              // guarded by mu
  std::deque<PendingListing> pending;       // guarded by mu; files not yet handed to fetches
  bool poll_queued = false;                 // guarded by mu; a held-back look again is queued

  bool over_budget(const WalkState& ws) const {
    return ws.fetched_bytes.load(std::memory_order_relaxed) >= budget_bytes;
  }

  void note(const std::function<void(Stats&)>& change) {
    std::lock_guard lock(mu);
    change(stats);
    changed.notify_all();
  }

  // Runs `body` as a task of the pool; `report_fault` makes an escaping exception a DEBUG event
  // (the root walk has nobody to report to).
  void spawn(std::move_only_function<void()> body, bool report_fault) {
    note([](Stats& s) { ++s.outstanding; });
    auto self = shared_from_this();
    const bool queued = pool.spawn([self, body = std::move(body), report_fault]() mutable {
      lower_thread_priority();
      try {
        body();
      } catch (...) {
        if (report_fault) {
          TULV_DEBUG(kPrefetchTarget, "prefetch task panicked",
                     {"error", util::ThreadPool::describe_exception(std::current_exception())});
        }
      }
      self->note([](Stats& s) { --s.outstanding; });
    });
    if (!queued) note([](Stats& s) { --s.outstanding; });
  }

  void spawn_walk(std::string org, std::string repo, const client::Oid& tree, std::uint64_t depth,
                  std::shared_ptr<WalkState> ws, bool root) {
    note([](Stats& s) { ++s.walks_started; });
    spawn([self = shared_from_this(), org = std::move(org), repo = std::move(repo), tree, depth,
           ws = std::move(ws)] { self->walk(org, repo, tree, depth, ws); },
          !root);
  }

  void walk(const std::string& org, const std::string& repo, const client::Oid& tree,
            std::uint64_t depth, const std::shared_ptr<WalkState>& ws) {
    if (stop.load(std::memory_order_relaxed) || over_budget(*ws)) return;
    auto listing = data->list_tree_shared(org, repo, tree);
    if (!listing) {
      TULV_DEBUG(kPrefetchTarget, "prefetch: list_tree failed (skipping subtree)",
                 {"error", listing.error().to_string()});
      return;
    }
    bool has_files = false;
    for (const TreeListingEntry& entry : **listing) {
      if (stop.load(std::memory_order_relaxed) || over_budget(*ws)) break;
      if (entry.kind != TreeEntryKind::Tree) {
        has_files = true;
        continue;
      }
      if (max_depth && depth >= *max_depth) continue;
      // A walk that started at or above the ratio is not limited by it; one that started
      // below stops descending once a sample reaches it.
      if (ws->start_fill_ratio < max_fill_ratio && data->blob_fill_ratio() >= max_fill_ratio) {
        continue;
      }
      if (!tree_ids.insert_if_absent(entry.oid, true).second) continue;
      spawn_walk(org, repo, entry.oid, depth + 1, ws, /*root=*/false);
    }
    if (!has_files || stop.load(std::memory_order_relaxed)) return;
    {
      std::lock_guard lock(mu);
      pending.push_back(PendingListing{org, repo, *listing, std::ranges::begin(**listing), 0, ws});
      ++stats.outstanding;
      changed.notify_all();
    }
    pump();
  }

  // The next file of the listing at the head of `pending` that is to be fetched, its id now
  // taken; a listing with nothing left (or whose walk reached its budget) is dropped on the
  // way. Requires mu.
  std::optional<FetchJob> next_job_locked() {
    while (!pending.empty()) {
      PendingListing& p = pending.front();
      const auto end = std::ranges::end(*p.listing);
      while (p.next != end && !over_budget(*p.walk)) {
        const TreeListingEntry& entry = *p.next;
        if (entry.kind == TreeEntryKind::Blob) {
          ++p.next;
          if (entry.size == 0 || !blob_ids.insert_if_absent(entry.oid, true).second) continue;
          return FetchJob{p.org, p.repo, entry.name, entry.oid, p.walk, false, entry.size};
        }
        if (entry.kind == TreeEntryKind::Conflict) {
          const std::size_t sides = entry.adds.size() + entry.removes.size();
          while (p.side < sides && !over_budget(*p.walk)) {
            const std::size_t at = p.side++;
            const client::Oid& side =
                at < entry.adds.size() ? entry.adds[at] : entry.removes[at - entry.adds.size()];
            if (!blob_ids.insert_if_absent(side, true).second) continue;
            return FetchJob{p.org, p.repo, entry.name, side, p.walk, true, std::nullopt};
          }
          // A walk at its budget leaves the entry, and the check before the next ends it.
          if (p.side < sides) break;
        }
        p.side = 0;
        ++p.next;
      }
      pending.pop_front();
      --stats.outstanding;
      changed.notify_all();
    }
    return std::nullopt;
  }

  // Starts fetches for as long as files wait, permits are free and no foreground call is
  // queued. Called after every walk that leaves files and after every fetch gives its permit
  // back, so a waiting file is never left behind: whichever of the two happens last sees both
  // the file and the permit. Fetches held back with none running to call it look again shortly.
  void pump() {
    for (;;) {
      std::deque<PendingListing> dropped;
      std::optional<FetchJob> job;
      std::optional<util::Semaphore::Permit> permit;
      bool poll = false;
      {
        std::lock_guard lock(mu);
        if (stop.load(std::memory_order_relaxed)) {
          dropped.swap(pending);
        } else if (!pending.empty()) {
          if (util::QueuedForegroundCall::queued() > 0) {
            if (stats.fetching_now == 0 && !poll_queued) poll = poll_queued = true;
            if (!stats.held_back) {
              stats.held_back = true;
              changed.notify_all();
            }
          } else if ((permit = fetch_permits.try_acquire())) {
            job = next_job_locked();
            if (!job) {
              permit.reset();
            } else {
              stats.held_back = false;
              ++stats.fetches_started;
              ++stats.fetching_now;
              ++stats.outstanding;
              stats.peak_fetching = std::max(stats.peak_fetching, stats.fetching_now);
              changed.notify_all();
            }
          }
        }
      }
      if (!dropped.empty()) {
        drop(dropped);
        return;
      }
      if (poll) {
        spawn(
            [self = shared_from_this()] {
              std::this_thread::sleep_for(kHoldBackPoll);
              {
                std::lock_guard lock(self->mu);
                self->poll_queued = false;
              }
              self->pump();
            },
            /*report_fault=*/true);
      }
      if (!job) return;
      start_fetch(std::move(*job), std::move(*permit));
    }
  }

  // The files of listings that will not be fetched now that the prefetcher stopped.
  void drop(const std::deque<PendingListing>& dropped) {
    if (log::enabled(log::Level::Debug)) {
      for (const PendingListing& p : dropped) {
        for (auto it = p.next; it != std::ranges::end(*p.listing); ++it) {
          if (it->kind == TreeEntryKind::Conflict) {
            TULV_DEBUG(kPrefetchTarget, "prefetch: semaphore closed (skipping conflict blob)");
          } else if (it->kind == TreeEntryKind::Blob && it->size > 0) {
            TULV_DEBUG(kPrefetchTarget, "prefetch: semaphore closed (skipping blob)");
          }
        }
      }
    }
    note([n = dropped.size()](Stats& s) { s.outstanding -= n; });
  }

  void start_fetch(FetchJob job, util::Semaphore::Permit permit) {
    auto self = shared_from_this();
    auto body = [self, job = std::move(job), permit = std::move(permit)]() mutable {
      lower_thread_priority();
      struct Done {
        Core* core;
        util::Semaphore::Permit* permit;
        ~Done() {
          // Counted out before the permit goes back, so the figures never show more fetches
          // than permits.
          core->note([](Stats& s) {
            --s.fetching_now;
            ++s.fetches_done;
            --s.outstanding;
          });
          permit->release();
          core->pump();
        }
      } done{self.get(), &permit};
      self->fetch(job);
    };
    if (!pool.spawn(std::move(body))) {
      // The pool stopped: the closure (and its permit) is gone already.
      note([](Stats& s) {
        --s.fetching_now;
        ++s.fetches_done;
        --s.outstanding;
      });
    }
  }

  void fetch(const FetchJob& job) {
    try {
      auto filled = data->prefetch_blob(job.org, job.repo, job.blob, job.size);
      if (!filled) {
        if (job.conflict_side) {
          TULV_DEBUG(kPrefetchTarget, "prefetch conflict blob failed (skipping)",
                     {"name", job.name}, {"error", filled.error().to_string()});
        } else {
          TULV_DEBUG(kPrefetchTarget, "prefetch blob failed (skipping)", {"name", job.name},
                     {"error", filled.error().to_string()});
        }
        return;
      }
      if (filled->fetched) {
        job.walk->fetched_bytes.fetch_add(filled->bytes, std::memory_order_relaxed);
      }
    } catch (...) {
      TULV_DEBUG(kPrefetchTarget, "prefetch task panicked",
                 {"error", util::ThreadPool::describe_exception(std::current_exception())});
    }
  }
};

std::shared_ptr<Prefetcher> Prefetcher::create(const PrefetchConfig& config,
                                               std::shared_ptr<TulvData> data,
                                               std::uint64_t budget_bytes, Options options) {
  auto core = std::make_shared<Core>(config, std::move(data), budget_bytes, options);
  return std::shared_ptr<Prefetcher>(new Prefetcher(std::move(core)));
}

std::uint64_t Prefetcher::default_budget(const TulvData& data) {
  return data.blobs()->memory_capacity() + data.blobs_disk_bytes();
}

Prefetcher::~Prefetcher() {
  core_->stop.store(true, std::memory_order_relaxed);
  // Waiting fetches are dropped now; queued tasks go with the pool, running ones see the flag.
  core_->pump();
  core_->pool.shutdown();
}

void Prefetcher::schedule(std::string org, std::string repo, const client::Oid& tree) {
  // Every lookup of a directory lands here, most for a tree scheduled long ago: those are told
  // apart under the shared lock, so concurrent lookups of one directory do not queue on it.
  if (core_->tree_ids.contains(tree)) return;
  if (!core_->tree_ids.insert_if_absent(tree, true).second) return;
  auto ws = std::make_shared<WalkState>();
  ws->start_fill_ratio = core_->data->blob_fill_ratio();
  core_->spawn_walk(std::move(org), std::move(repo), tree, 0, std::move(ws), /*root=*/true);
}

void Prefetcher::take_derived(std::span<const DerivedTree> derived,
                              std::span<const TreeEdit> edits) {
  const auto scheduled = [&](const DerivedTree& d) {
    return d.from && core_->tree_ids.contains(*d.from);
  };
  // A directory above the written one differs from its tree before only in the id of the one
  // below; the written one also in what the edits bring.
  for (std::size_t i = 1; i < derived.size(); ++i) {
    if (scheduled(derived[i])) core_->tree_ids.insert_if_absent(derived[i].tree, true);
  }
  if (derived.empty() || !scheduled(derived.front())) return;
  for (const TreeEdit& edit : edits) {
    if (!edit.entry) continue;
    const TreeListingEntry& entry = *edit.entry;
    switch (entry.kind) {
      case TreeEntryKind::Blob:
        if (entry.size != 0 && !core_->blob_ids.contains(entry.oid) &&
            !core_->data->peek_blob(entry.oid)) {
          return;
        }
        break;
      case TreeEntryKind::Tree:
        if (!core_->tree_ids.contains(entry.oid)) return;
        break;
      case TreeEntryKind::Conflict:
        return;
    }
  }
  for (const TreeEdit& edit : edits) {
    if (edit.entry && edit.entry->kind == TreeEntryKind::Blob) {
      core_->blob_ids.insert_if_absent(edit.entry->oid, true);
    }
  }
  core_->tree_ids.insert_if_absent(derived.front().tree, true);
}

std::uint64_t Prefetcher::budget_bytes() const { return core_->budget_bytes; }
double Prefetcher::max_fill_ratio() const { return core_->max_fill_ratio; }

Prefetcher::Stats Prefetcher::stats() const {
  std::lock_guard lock(core_->mu);
  return core_->stats;
}

void Prefetcher::wait_for(const std::function<bool(const Stats&)>& done) const {
  std::unique_lock lock(core_->mu);
  core_->changed.wait(lock, [&] { return done(core_->stats); });
}

void Prefetcher::wait_idle() const {
  wait_for([](const Stats& s) { return s.outstanding == 0; });
}

}  // namespace tulv::data
