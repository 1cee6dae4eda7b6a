#include "napi/binding_runtime.h"

#include <mutex>
#include <utility>

namespace tulv::napi {

namespace {

struct BindingRuntime {
  std::mutex mu;
  std::size_t environments = 0;            // guarded by mu
  std::shared_ptr<util::ThreadPool> pool;  // guarded by mu
  bool hook_added = false;                 // guarded by mu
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
  if (stopping) stopping->shutdown();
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
  return true;
}

std::shared_ptr<util::ThreadPool> binding_pool() {
  auto& r = runtime();
  std::lock_guard lock(r.mu);
  return r.pool;
}

}  // namespace tulv::napi
