#include "napi/binding_runtime.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "data/cache/exit_close.h"
#include "napi/background_runtime.h"
#include "storage/temp_path.h"
#include "util/alt_signal_stack.h"

namespace tulv::napi {

namespace {

// How long stopping the pool waits for the bodies still running. Long enough for a body that is
// only finishing its work (an upload, a hash) to end, short enough that a body stuck on an
// unreachable service delays the end of its host by no more than this.
constexpr std::chrono::milliseconds kStopWait{1000};

// How long a worker that finished a body watches for the next one before it parks: about one
// turn of the JavaScript thread, from the settlement of a call to the next call a program makes
// after it, so that a program making one call at a time wakes no parked thread for each.
constexpr std::chrono::microseconds kWorkerSpin{50};
// How long, at most, that worker watches while a result is on its way to the JavaScript thread:
// the thread's own wake-up took more than `kWorkerSpin` for a few calls in a hundred on a busy
// machine, and each of those calls then woke a parked worker itself, which cost it 10-50 us.
constexpr std::chrono::microseconds kReturnSpin{500};

struct BindingRuntime {
  std::mutex mu;
  std::size_t environments = 0;            // guarded by mu
  std::shared_ptr<util::ThreadPool> pool;  // guarded by mu
  bool hook_added = false;                 // guarded by mu
  bool exit_wait_added = false;            // guarded by mu
  // The lane of each registered environment that has not been cleaned up yet.
  std::unordered_map<napi_env, std::shared_ptr<util::ThreadPool::Lane>> lanes;  // guarded by mu
};

BindingRuntime& runtime() {
  static auto* r = new BindingRuntime();  // outlives every environment's clean-up
  return *r;
}

// Every environment's own clean-up: its queued bodies are dropped and it queues no more.
void on_lane_cleanup(void* arg) {
  std::shared_ptr<util::ThreadPool::Lane> lane;
  {
    auto& r = runtime();
    std::lock_guard lock(r.mu);
    auto it = r.lanes.find(static_cast<napi_env>(arg));
    if (it == r.lanes.end()) return;
    lane = std::move(it->second);
    r.lanes.erase(it);
  }
  // With no lock held: dropping a body drops its completion.
  lane->close();
}

void on_environment_cleanup(void* /*arg*/) {
  std::shared_ptr<util::ThreadPool> stopping;
  {
    auto& r = runtime();
    std::lock_guard lock(r.mu);
    if (r.environments > 0) --r.environments;
    if (r.environments == 0) stopping = std::move(r.pool);
  }
  if (stopping) (void)stopping->join_for(kStopWait);
}

// Closes the caches with a disk part on a thread of its own and waits for that until `deadline`:
// a close that takes longer is left to run while the process ends.
void close_disk_caches_until(std::chrono::steady_clock::time_point deadline) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
  };
  auto done = std::make_shared<Done>();
  std::optional<std::thread> closer = util::start_thread([done] {
    data::close_tracked_disk_caches();
    std::lock_guard lock(done->mu);
    done->done = true;
    done->cv.notify_all();
  });
  if (!closer) {
    data::close_tracked_disk_caches();  // no thread to spare: close them here
    return;
  }
  closer->detach();
  std::unique_lock lock(done->mu);
  done->cv.wait_until(lock, deadline, [&] { return done->done; });
}

// `process.exit()` and an uncaught exception end the process without the environment's clean-up:
// the C library's exit handlers and the static destructors of every library run while bodies and
// background tasks (sweepers, realtime watchers) may still be working. Registered after those
// libraries were loaded, this handler runs before their exit-time clean-up: it gives the bodies
// time to end, stops the background runtime, then writes the caches' memory parts to disk, as
// dropping the instances would have, so that the next process starts warm.
void on_process_exit() {
  std::shared_ptr<util::ThreadPool> pool;
  {
    auto& r = runtime();
    std::lock_guard lock(r.mu);
    pool = r.pool;
  }
  if (pool) (void)pool->join_for(kStopWait);
  // Nothing new starts on the background runtime (no further sweep either). Its running tasks (the
  // realtime watchers) end only once their core is dropped, which an exit does not do: waiting
  // for them would add the whole bound to every exit. What they touch while the process ends is
  // never destroyed.
  if (auto background = built_background_runtime()) background->shutdown();
  // A close waits for the operations already using a cache's disk part and turns later ones away
  // (bodies still running and the realtime watchers keep to the memory parts), so the caches are
  // written whether or not every body ended; a close held up by a slow disk operation is left
  // to finish past the wait.
  close_disk_caches_until(std::chrono::steady_clock::now() + kStopWait);
  // The instances are not dropped, so their temporary folders (sparse chunk files of gigabytes)
  // would outlive the process. A body still writing to a mapped chunk keeps its mapping.
  (void)storage::remove_temp_folders_of(static_cast<long>(::getpid()));
}

}  // namespace

bool register_binding_environment(napi_env env) {
  auto& r = runtime();
  std::lock_guard lock(r.mu);
  ++r.environments;
  if (!r.pool) {
    util::ThreadPoolOptions options;
    options.name = "tulv-napi";
    options.spin = kWorkerSpin;
    options.return_spin = kReturnSpin;
    // The JavaScript thread wakes a parked worker for the first call of a burst: under the
    // normal policy the woken worker often took its core at once, inside the call.
    options.wake_without_preempting = true;
    // Placed on the JavaScript thread's core, a woken worker still took it when the thread's
    // slice ended, for a slice of its own: milliseconds inside a call.
    options.wake_off_submitter_core = true;
    r.pool = std::make_shared<util::ThreadPool>(std::move(options));
    // Environments still registered from before the pool stopped queue on the new one.
    for (auto& [registered, lane] : r.lanes) lane = r.pool->lane();
  }
  if (!r.lanes.contains(env)) {
    if (napi_add_env_cleanup_hook(env, on_lane_cleanup, env) != napi_ok) return false;
    r.lanes.emplace(env, r.pool->lane());
  }
  if (!r.hook_added) {
    if (napi_add_env_cleanup_hook(env, on_environment_cleanup, nullptr) != napi_ok) return false;
    r.hook_added = true;
  }
  if (!r.exit_wait_added) r.exit_wait_added = std::atexit(on_process_exit) == 0;
  return true;
}

std::shared_ptr<util::ThreadPool> binding_pool() {
  auto& r = runtime();
  std::lock_guard lock(r.mu);
  return r.pool;
}

std::shared_ptr<util::ThreadPool::Lane> binding_lane(napi_env env) {
  auto& r = runtime();
  std::lock_guard lock(r.mu);
  auto it = r.lanes.find(env);
  return it == r.lanes.end() ? nullptr : it->second;
}

}  // namespace tulv::napi
