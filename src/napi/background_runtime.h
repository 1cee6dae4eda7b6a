#pragma once

// The background task runtime: one pool per process for the core's long-lived tasks (each
// instance's write-back sweeper, the realtime watchers of the repositories in use), built by the
// first constructor that gets past its configuration checks and stopped only by the process's
// exit handler (binding_runtime.h). Its threads are
// all named "tulv-napi-backg", the 15 bytes of "tulv-napi-background" that Linux keeps.
//
// A failure to build it is remembered as text for the life of the process: every later
// constructor fails with it.
//
// Thread-safety: any thread; concurrent first calls build it once and all see the same result.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "data/core_options.h"
#include "napi/js_error.h"
#include "util/thread_pool.h"

namespace tulv::napi {

inline constexpr const char* kBackgroundThreadName = "tulv-napi-background";

// The running pool, or the stored text of why it could not be built.
const std::expected<std::shared_ptr<util::ThreadPool>, std::string>& init_background_runtime();

// The pool when it was built, else null; never builds it. The process's exit handler stops it.
std::shared_ptr<util::ThreadPool> built_background_runtime();

// How long after an instance is dropped the free memory of the process is given back.
inline constexpr std::chrono::seconds kGiveBackDelay{1};

// Gives the allocator's free memory back to the kernel on the background runtime, a little
// later, once for any number of calls meanwhile: called when an instance ends, after which the
// memory its work took is free but kept by the arenas.
void give_back_memory_soon();

// A spawner that starts every task on `pool`, whatever thread calls it.
data::TaskSpawner background_spawner(std::shared_ptr<util::ThreadPool> pool);

// The runtime options of a new instance: a spawner bound to the background runtime, or the
// constructor's error ("GenericFailure", "failed to create the background task runtime: ...").
std::expected<data::RuntimeOptions, JsError> background_runtime_options();

}  // namespace tulv::napi
