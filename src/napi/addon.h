#pragma once

// The module's registration in one JavaScript environment, and the load-time step that runs
// once per process before any environment registers it.

#include <node_api.h>

namespace tulv::napi {

// Load time: crash reporting, libcrypto without its exit-time clean-up, then the gRPC library's
// cipher suites and the allocator's thresholds, each unless the host chose its own. Runs once per
// process; later calls do nothing.
void on_module_load();

// Registration in `env`: gives the environment's thread an alternate signal stack, counts the
// environment for the binding task runtime and defines both classes on `exports`. On failure an
// exception is pending and the result is null.
napi_value init_module(napi_env env, napi_value exports);

}  // namespace tulv::napi
