#include "napi/watcher_class.h"

#include <fmt/format.h>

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

// A promise with its own thread-safe function, settled by `settle<R>` when a result is handed
// over through the returned call. On failure nothing was made and the caller still owns
// `this_ref`.
template <class R>
std::expected<std::pair<napi_value, std::shared_ptr<PendingCall>>, JsError> open_promise(
    napi_env env, napi_ref this_ref) {
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  if (napi_status s = napi_create_promise(env, &deferred, &promise); s != napi_ok) {
    return std::unexpected(JsError::of(s, "Failed to create the promise"));
  }
  napi_value resource_name = nullptr;
  if (napi_status s =
          napi_create_string_utf8(env, "napi_resolve_deferred", NAPI_AUTO_LENGTH, &resource_name);
      s != napi_ok) {
    return std::unexpected(JsError::of(s, "Failed to create the promise's resource name"));
  }
  auto call = std::make_shared<PendingCall>();
  auto* finaliser_share = new std::shared_ptr<PendingCall>(call);
  if (napi_status s = napi_create_threadsafe_function(env, nullptr, nullptr, resource_name, 0, 1,
                                                      finaliser_share, mark_call_aborted, deferred,
                                                      settle<R>, &call->tsfn);
      s != napi_ok) {
    delete finaliser_share;
    return std::unexpected(
        JsError::of(s, "Failed to create the thread-safe function of the promise"));
  }
  call->slot = std::make_shared<CompletionHookSlot>(this_ref);
  return std::pair{promise, std::move(call)};
}

// The frame of `next` and `close`: `this` must be a watcher; `act` gets its state and the
// pending call, and hands the result over now or later.
template <class R, class Act>
napi_value watcher_method(napi_env env, napi_callback_info info, Act&& act) {
  auto call = begin_call(env, info, 0, kWatcherTag, "TulvFileSystemWatcher");
  if (!call) {
    throw_js_error(env, call.error());
    return nullptr;
  }
  auto* native = static_cast<WatcherNative*>(call->native);
  WatcherHandle state = native->state;
  auto opened = open_promise<R>(env, call->this_ref);
  if (!opened) {
    release_this(env, call->this_ref);
    throw_js_error(env, opened.error());
    return nullptr;
  }
  act(env, *native, state, std::move(opened->second));
  return opened->first;
}

}  // namespace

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
      [](napi_env, WatcherNative&, const WatcherHandle& state, std::shared_ptr<PendingCall> call) {
        state->next([call = std::move(call)](std::optional<inode::WatchEvent> event) {
          Result result;
          if (event) result = WatchEventResult{std::move(event->path), event->recursive};
          hand_over<Result>(call, std::move(result));
        });
      });
}

napi_value watcher_close_method(napi_env env, napi_callback_info info) {
  return watcher_method<Nothing>(env, info,
                                 [](napi_env env, WatcherNative& native, const WatcherHandle& state,
                                    std::shared_ptr<PendingCall> call) {
                                   state->close();
                                   native.release_owner(env);
                                   hand_over<Nothing>(call, Nothing{});
                                 });
}

}  // namespace tulv::napi
