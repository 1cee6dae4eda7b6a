#include "napi/watcher_class.h"

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "napi/classes.h"
#include "napi/method_frame.h"
#include "napi/results.h"
#include "napi/sync_methods.h"
#include "path/tulv_fs.h"
#include "path/watcher_state.h"

namespace tulv::napi {

namespace {

constexpr const char* kWatcherFullName = "tulvfs_napi::TulvFileSystemWatcher";

using WatcherHandle = std::shared_ptr<path::WatcherState>;

// The rejection of a call whose hand-off could not be made.
constexpr const char* kNoHandoffText = "Failed to start the call: out of memory";

// See `set_before_watcher_handoff_hook`.
std::atomic<void (*)()> g_before_handoff{nullptr};

// The standard allocator, with the test hook run where a hand-off's memory is taken, so that a
// failure can be made to happen exactly there.
template <class T>
struct HandoffAllocator {
  using value_type = T;
  HandoffAllocator() = default;
  template <class U>
  HandoffAllocator(const HandoffAllocator<U>& /*other*/) noexcept {}
  T* allocate(std::size_t n) {
    if (void (*hook)() = g_before_handoff.load(std::memory_order_acquire)) hook();
    return std::allocator<T>{}.allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>{}.deallocate(p, n); }
  friend bool operator==(const HandoffAllocator&, const HandoffAllocator&) { return true; }
};

// What a watcher object wraps: its state, and a reference to the file system object that made
// it. An open watcher keeps its file system alive, or the instance (and with it the channel and
// the realtime watchers that feed it) would go with the last other holder, and the watcher end
// by itself. The reference goes at `close()` or when the watcher is collected.
struct WatcherNative {
  WatcherHandle state;
  napi_ref owner = nullptr;  // JavaScript thread only

  void release_owner(napi_env env) {
    if (owner == nullptr) return;
    napi_delete_reference(env, owner);
    owner = nullptr;
  }
};

void drop_watcher_native(napi_env env, void* data, void* /*hint*/) {
  auto* native = static_cast<WatcherNative*>(data);
  native->release_owner(env);
  delete native;
}

// A new watcher object around `state`: the class's constructor called under the binding's mark,
// the object tagged as a watcher, the handle wrapped with a finaliser that drops it. On failure
// the handle is dropped here, and with it the subscription.
std::expected<napi_value, JsError> make_watcher_object(napi_env env, WatcherHandle state,
                                                       napi_value owner) {
  void* data = nullptr;
  EnvData* d =
      napi_get_instance_data(env, &data) == napi_ok ? static_cast<EnvData*>(data) : nullptr;
  if (d == nullptr || d->watcher_class == nullptr) {
    return std::unexpected(
        JsError::invalid_arg("the constructor of class `TulvFileSystemWatcher` is not registered"));
  }
  napi_value cls = nullptr;
  if (napi_status s = napi_get_reference_value(env, d->watcher_class, &cls); s != napi_ok) {
    return std::unexpected(JsError::of(
        s, fmt::format("Failed to get constructor reference of class `{}`", kWatcherFullName)));
  }
  d->making_watcher = true;
  napi_value obj = nullptr;
  napi_status s = napi_new_instance(env, cls, 0, nullptr, &obj);
  d->making_watcher = false;
  if (s != napi_ok) {
    return std::unexpected(
        JsError::of(s, fmt::format("Failed to construct class `{}`", kWatcherFullName)));
  }
  if (s = napi_type_tag_object(env, obj, &kWatcherTag); s != napi_ok) {
    return std::unexpected(JsError::of(
        s, fmt::format("Failed to wrap native object of class `{}`", kWatcherFullName)));
  }
  auto* native = new WatcherNative{std::move(state)};
  if (s = napi_create_reference(env, owner, 1, &native->owner); s != napi_ok) {
    delete native;
    return std::unexpected(JsError::of(
        s, fmt::format("Failed to wrap native object of class `{}`", kWatcherFullName)));
  }
  if (s = napi_wrap(env, obj, native, drop_watcher_native, nullptr, nullptr); s != napi_ok) {
    native->release_owner(env);
    delete native;
    return std::unexpected(JsError::of(
        s, fmt::format("Failed to wrap native object of class `{}`", kWatcherFullName)));
  }
  return obj;
}

// The frame of `next` and `close`: `this` must be a watcher; `act` gets its state and the
// call's hand-off, and hands the result over now or later, from any thread.
template <class R, class Act>
napi_value watcher_method(napi_env env, napi_callback_info info, Act&& act) {
  auto call = begin_call(env, info, 0, kWatcherTag, "TulvFileSystemWatcher");
  if (!call) {
    throw_js_error(env, call.error());
    return nullptr;
  }
  auto* native = static_cast<WatcherNative*>(call->native);
  WatcherHandle state = native->state;
  std::expected<napi_value, JsError> promise;
  std::shared_ptr<Handoff<R>> handoff;
  try {
    auto channel = CompletionChannel::of(env);
    if (!channel) {
      promise = std::unexpected(channel.error());
    } else if (auto opened = open_call<R>(env, call->this_ref); !opened) {
      promise = std::unexpected(opened.error());
    } else {
      // Counted first, so that from here on the call ends through its completion whatever fails:
      // the promise is handed out and settles, and the settlement lets `this` go.
      (*channel)->start(env, *opened->second);
      promise = opened->first;
      try {
        // The hand-off owns the completion only once it exists.
        handoff =
            std::allocate_shared<Handoff<R>>(HandoffAllocator<Handoff<R>>{}, opened->second.get());
        (void)opened->second.release();
      } catch (...) {
        // Only the allocation throws here.
        CallCompletion<R>* completion = opened->second.release();
        completion->set_fault(kNoHandoffText);
        completion->finish();
      }
    }
  } catch (...) {
    promise = std::unexpected(
        JsError::from_exception(std::current_exception(), "Failed to start the call"));
  }
  if (!promise) {
    release_this(env, call->this_ref);
    throw_js_error(env, promise.error());
    return nullptr;
  }
  // Without a hand-off the call has already ended, and nothing of it is done.
  if (handoff) act(env, *native, state, std::move(handoff));
  return *promise;
}

}  // namespace

void set_before_watcher_handoff_hook(void (*hook)()) {
  g_before_handoff.store(hook, std::memory_order_release);
}

napi_value watch_method(napi_env env, napi_callback_info info) {
  auto native = begin_sync_call(env, info, 0, nullptr);
  if (!native) {
    throw_js_error(env, native.error());
    return nullptr;
  }
  const auto& ll = (*native)->fs()->ll();
  if (!ll) {
    throw_js_error(env, JsError::generic("the instance has no watch channel"));
    return nullptr;
  }
  napi_value self = nullptr;
  if (napi_status s = napi_get_cb_info(env, info, nullptr, nullptr, &self, nullptr); s != napi_ok) {
    throw_js_error(env, JsError::of(s, "Failed to initialize napi function call."));
    return nullptr;
  }
  // Starts at the channel's current end: only events sent from now on reach the watcher.
  auto state = std::make_shared<path::WatcherState>(ll->watch_channel().subscribe());
  auto obj = make_watcher_object(env, std::move(state), self);
  if (!obj) {
    throw_js_error(env, obj.error());
    return nullptr;
  }
  return *obj;
}

napi_value watcher_next_method(napi_env env, napi_callback_info info) {
  using Result = std::optional<WatchEventResult>;
  return watcher_method<Result>(
      env, info,
      [](napi_env, WatcherNative&, const WatcherHandle& state,
         std::shared_ptr<Handoff<Result>> call) {
        state->next([call = std::move(call)](std::optional<inode::WatchEvent> event) {
          Result result;
          if (event) result = WatchEventResult{std::move(event->path), event->recursive};
          call->hand_over(std::move(result));
        });
      });
}

napi_value watcher_close_method(napi_env env, napi_callback_info info) {
  return watcher_method<Nothing>(env, info,
                                 [](napi_env env, WatcherNative& native, const WatcherHandle& state,
                                    std::shared_ptr<Handoff<Nothing>> call) {
                                   state->close();
                                   native.release_owner(env);
                                   call->hand_over(Nothing{});
                                 });
}

}  // namespace tulv::napi
