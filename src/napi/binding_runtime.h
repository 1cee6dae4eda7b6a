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
// memory parts to disk (a close waits for the disk operations in flight and turns later ones
// away, so bodies and tasks still running keep to the memory parts), and removes the temporary
// folders of this process's instances. A body still running after the wait
// is left to end on its own; its call is never settled.
//
// Each environment queues its bodies in a lane of its own (util/thread_pool.h): environments
// with queued bodies take turns for free workers, and an environment's clean-up closes its lane,
// so a worker that ends (or is terminated) with thousands of calls queued leaves none of them to
// run: they are dropped unstarted, unsettled, as the last environment's clean-up drops them.
// Its bodies already running finish; their results are dropped with its completion channel.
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

// The lane of `env` on the running pool; null when `env` did not register or has been cleaned up,
// or the pool stopped.
std::shared_ptr<util::ThreadPool::Lane> binding_lane(napi_env env);

}  // namespace tulv::napi
