#pragma once

// The binding task runtime: the pool that runs every asynchronous method body and what it
// waits for. Shared by all JavaScript environments of the process that registered the module,
// started by a registration when it is not running, and stopped by the clean-up hook of the first
// environment that registered, when no other registration has been counted since. Stopping drops
// the queued bodies and waits a bounded time (1 s) for the running ones, so that what runs after
// the hook finds none of them still at work. When the process exits without that clean-up
// (`process.exit()`, an uncaught exception), its exit handler does the same wait, then stops the
// background runtime (nothing new starts there; its running tasks are not waited for, since they
// end only with their core), then gives the caches with a disk part as long again to write their
// memory parts to disk. A body still running after the wait is left to end on its own; its call
// is never settled.
//
// Thread-safety: registrations and clean-ups of different environments may run at once.

#include <node_api.h>

#include <memory>

#include "util/thread_pool.h"

namespace tulv::napi {

// Counts `env` and starts the pool when it is not running; the first environment of the process
// also gets the clean-up hook. False when the hook could not be added.
bool register_binding_environment(napi_env env);

// The running pool; null once stopped.
std::shared_ptr<util::ThreadPool> binding_pool();

}  // namespace tulv::napi
