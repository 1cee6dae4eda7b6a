#pragma once

// `watch()` and the class `TulvFileSystemWatcher`. A watcher object wraps one shared handle of a
// `path::WatcherState` with a subscription to the instance's watch channel made by `watch()`.
// Its `next` and `close` are asynchronous methods on the frame of the other methods (a
// reference to the watcher object until the promise settles, a completion counted in the
// environment's completion channel) but start no body on the pool: a `next` queues a waiter with
// the state, and whichever thread has its answer (the publisher of an event, `close`, the
// channel's end, or the JavaScript thread itself) hands it over through the call's hand-off. A
// call whose hand-off cannot be made (no memory) rejects and does nothing.
// Neither enters an instance span. An open watcher holds a reference to the file system object
// that made it, so the instance lives while the watcher is open: released by `close()` or when
// the watcher is collected.
//
// Node-API callbacks: JavaScript thread.

#include <node_api.h>

namespace tulv::napi {

napi_value watch_method(napi_env env, napi_callback_info info);
napi_value watcher_next_method(napi_env env, napi_callback_info info);
napi_value watcher_close_method(napi_env env, napi_callback_info info);

// For tests: `hook` runs on the JavaScript thread where a `next` or `close` allocates its
// hand-off; a `std::bad_alloc` thrown from it is that allocation failing. Null removes it.
void set_before_watcher_handoff_hook(void (*hook)());

}  // namespace tulv::napi
