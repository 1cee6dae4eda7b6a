#include "napi/binding_runtime.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace tulv::napi {

namespace {

// How long stopping the pool waits for the bodies still running. Long enough for a body that is
// only finishing its work (an upload, a hash) to end, short enough that a body stuck on an
// unreachable service delays the end of its host by no more than this.
constexpr std::chrono::milliseconds kStopWait{1000};

struct BindingRuntime {
  std::mutex mu;
  std::size_t environments = 0;            // guarded by mu
  std::shared_ptr<util::ThreadPool> pool;  // guarded by mu
  bool hook_added = false;                 // guarded by mu
  bool exit_wait_added = false;            // guarded by mu
};

BindingRuntime& runtime() {
  static auto* r = new BindingRuntime();  // outlives every environment's clean-up
  return *r;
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

// `process.exit()` and an uncaught exception end the process without the environment's clean-up:
// the C library's exit handlers and the static destructors of every library run while bodies may
// still be working on pool threads. Registered after those libraries were loaded, this handler
// runs before their exit-time clean-up and gives the bodies time to end first.
void on_process_exit() {
  std::shared_ptr<util::ThreadPool> pool;
  {
    auto& r = runtime();
    std::lock_guard lock(r.mu);
    pool = r.pool;
  }
  if (pool) (void)pool->join_for(kStopWait);
}

}  // namespace

bool register_binding_environment(napi_env env) {
  auto& r = runtime();
  std::lock_guard lock(r.mu);
  ++r.environments;
  if (!r.pool) {
    util::ThreadPoolOptions options;
    options.name = "tulv-napi";
    r.pool = std::make_shared<util::ThreadPool>(std::move(options));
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

}  // namespace tulv::napi
