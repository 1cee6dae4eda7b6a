#pragma once

// The frame every asynchronous method runs in. On the JavaScript thread the callback reads its
// fixed number of arguments (`begin_call`), pins `this` with a reference, finds the native object
// behind it by its class's type tag, converts the arguments, and `start_call` creates the promise
// with a thread-safe function made for that promise alone. The body then runs on the binding
// pool and hands its result to the JavaScript thread through that function, where `settle`
// converts it (results.h), settles the promise and only then releases the reference to `this`.
// A fault watcher, run when the body's task ends, rejects the promise when the body ended by an
// exception instead of a hand-over: with the text of a `FixedTextFault`, else with
// "Panic in async function". Such a fault is a panic, so its report goes to standard error first.
//
// Ownership: the reference to `this` lives in the completion-hook slot shared by the body and
// the watcher; whichever settlement runs takes it out, so it is released once. The promise's
// thread-safe function carries one call and is released by `settle`. It is referenced, so a
// pending call keeps the process alive. Its finaliser marks the call aborted, so a body that
// ends after its environment went away hands nothing to a freed function. A call whose task the
// pool drops at shutdown is never settled.
//
// Threads: `begin_call`, `start_call`, `settle` and the completion hook on the JavaScript thread;
// the body and the watcher on pool threads, touching no JavaScript value.

#include <node_api.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <utility>

#include "napi/binding_runtime.h"
#include "napi/js_error.h"
#include "napi/results.h"
#include "util/foreground_calls.h"
#include "util/panic.h"
#include "util/thread_pool.h"

namespace tulv::napi {

inline constexpr const char* kPanicText = "Panic in async function";

// A fault of our own whose text is fixed; the promise is rejected with that text. Any other
// exception that ends a body rejects with "Panic in async function", since its text may carry
// whatever it was built from.
class FixedTextFault : public std::exception {
 public:
  template <std::size_t N>
  explicit FixedTextFault(const char (&text)[N],
                          std::source_location where = std::source_location::current())
      : text_(text), where_(where) {}
  const char* what() const noexcept override { return text_; }
  const std::source_location& where() const noexcept { return where_; }

 private:
  const char* text_;
  std::source_location where_;
};

// file:line:column of a fault's place, as the panic report shows it.
std::string location_text(const std::source_location& where);

inline constexpr std::size_t kMaxMethodArgs = 4;

// The JavaScript side of a call as the frame's first steps found it.
struct MethodCall {
  std::array<napi_value, kMaxMethodArgs> argv{};
  napi_ref this_ref = nullptr;  // count 1; the caller releases it if the call throws
  void* native = nullptr;
};

// Steps 1 to 4: `argc` arguments (missing ones read as `undefined`), the reference to `this`
// and the native object wrapped by the class of `tag`.
std::expected<MethodCall, JsError> begin_call(napi_env env, napi_callback_info info,
                                              std::size_t argc, const napi_type_tag& tag,
                                              const char* class_name);

// Unreferences and deletes the reference to `this` of a call that throws.
void release_this(napi_env env, napi_ref this_ref);

// The completion hook's slot: the reference to `this`, taken out by the first settlement.
class CompletionHookSlot {
 public:
  explicit CompletionHookSlot(napi_ref this_ref) : this_ref_(this_ref) {}
  napi_ref take() {
    std::lock_guard lock(mu_);
    return std::exchange(this_ref_, nullptr);
  }

 private:
  std::mutex mu_;
  napi_ref this_ref_;  // guarded by mu_
};

// The completion hook: unreference and delete the reference to `this`. A failure is a broken
// invariant that ends the process.
void run_completion_hook(napi_env env, napi_ref this_ref);

// What a body and its watcher share. The thread-safe function is freed by Node-API once it is
// finalised (after the settlement's release, or when the environment goes away with the call
// pending), so every call into it happens under `mu` and only while it is not `aborted`.
struct PendingCall {
  std::shared_ptr<CompletionHookSlot> slot;
  napi_threadsafe_function tsfn = nullptr;  // set once at creation
  std::atomic<bool> handed_over{false};
  std::mutex mu;
  bool aborted = false;  // guarded by mu; set by the function's finaliser
};

// The thread-safe function's finaliser: `data` is a heap-held share of the `PendingCall`.
void mark_call_aborted(napi_env env, void* data, void* hint);

template <class R>
struct Settlement {
  std::expected<R, JsError> result;
  std::shared_ptr<CompletionHookSlot> slot;
  napi_threadsafe_function tsfn = nullptr;
};

// The result resolver of result kind R: the thread-safe function's JavaScript-thread callback.
// Without an environment (the environment is going away) it only frees the record.
template <class R>
void settle(napi_env env, napi_value /*js_callback*/, void* context, void* data) {
  std::unique_ptr<Settlement<R>> settlement(static_cast<Settlement<R>*>(data));
  if (env == nullptr || settlement == nullptr) return;
  napi_ref hook = settlement->slot->take();
  std::expected<napi_value, JsError> value;
  try {
    value = settlement->result ? to_js(env, std::move(*settlement->result))
                               : std::unexpected(std::move(settlement->result.error()));
  } catch (...) {
    // This runs inside Node's own callback: the promise rejects instead.
    value = std::unexpected(
        JsError::from_exception(std::current_exception(), "Failed to convert the result"));
  }
  if (napi_status s = napi_release_threadsafe_function(settlement->tsfn, napi_tsfn_release);
      s != napi_ok) {
    value = std::unexpected(
        JsError::of(s, "Failed to release the thread-safe function of the promise"));
  }
  auto deferred = static_cast<napi_deferred>(context);
  // Resolving consumes the deferred handle even when it fails, so a failure cannot be followed
  // by a rejection of the same promise.
  if (value) {
    napi_resolve_deferred(env, deferred, *value);
  } else {
    napi_reject_deferred(env, deferred, rejection_value(env, value.error()));
  }
  if (hook != nullptr) run_completion_hook(env, hook);
}

// Hands `result` to the JavaScript thread, once per call.
template <class R>
void hand_over(const std::shared_ptr<PendingCall>& call, std::expected<R, JsError> result) {
  if (call->handed_over.exchange(true)) return;
  std::unique_ptr<Settlement<R>> settlement(
      new Settlement<R>{std::move(result), call->slot, call->tsfn});
  {
    std::lock_guard lock(call->mu);
    // The queue is unlimited, so blocking mode never waits; a closing function (the environment
    // is going away) refuses the record, which is then freed here, outside the lock.
    if (!call->aborted && napi_call_threadsafe_function(call->tsfn, settlement.get(),
                                                        napi_tsfn_blocking) == napi_ok) {
      settlement.release();
    }
  }
}

template <class R>
using MethodBody = std::move_only_function<std::expected<R, JsError>()>;

// Steps 6 to 10: the promise, its thread-safe function, the body task and its fault watcher. On
// failure nothing was started and the caller still owns `this_ref`.
template <class R>
std::expected<napi_value, JsError> start_call(napi_env env, napi_ref this_ref, MethodBody<R> body) {
  auto pool = binding_pool();
  if (!pool) return std::unexpected(JsError::generic("the binding task runtime is not running"));
  // What can fail by throwing is made first: once the thread-safe function exists, a throw would
  // leave it holding the process alive.
  auto call = std::make_shared<PendingCall>();
  call->slot = std::make_shared<CompletionHookSlot>(this_ref);
  auto finaliser_share = std::make_unique<std::shared_ptr<PendingCall>>(call);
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
  if (napi_status s = napi_create_threadsafe_function(env, nullptr, nullptr, resource_name, 0, 1,
                                                      finaliser_share.get(), mark_call_aborted,
                                                      deferred, settle<R>, &call->tsfn);
      s != napi_ok) {
    return std::unexpected(
        JsError::of(s, "Failed to create the thread-safe function of the promise"));
  }
  finaliser_share.release();  // the function's finaliser frees it

  auto task = std::make_shared<std::optional<util::TaskHandle<std::optional<std::string>>>>();
  try {
    // Background work holds back while calls wait for a thread.
    util::QueuedForegroundCall queued;
    task->emplace(pool->submit(
        [call, body = std::move(body),
         queued = std::move(queued)]() mutable -> std::optional<std::string> {
          queued.started();
          std::expected<R, JsError> result;
          // A fault is reported here, on the thread that caught it, whose stack still shows the
          // body that ended by it.
          try {
            result = body();
          } catch (const FixedTextFault& fault) {
            util::report_panic(fault.what(), location_text(fault.where()));
            return std::string(fault.what());
          } catch (...) {
            util::report_panic(util::ThreadPool::describe_exception(std::current_exception()),
                               util::kUnknownLocation);
            return std::string(kPanicText);
          }
          hand_over<R>(call, std::move(result));
          return std::nullopt;
        },
        log::TaskSpan::None));
  } catch (...) {
    // Nothing was queued: the function goes, and the call throws.
    napi_release_threadsafe_function(call->tsfn, napi_tsfn_abort);
    throw;
  }
  // The fault watcher: runs once the body's task has ended, on the thread that ended it. A task
  // the pool dropped at shutdown leaves its call unsettled.
  (*task)->on_ready([call, task]() mutable {
    auto outcome = (*task)->try_get();
    if (outcome && *outcome && **outcome) {
      hand_over<R>(call, std::unexpected(JsError::generic(std::move(***outcome))));
    } else if (outcome && !*outcome && outcome->error().kind == util::TaskError::Kind::Panicked) {
      hand_over<R>(call, std::unexpected(JsError::generic(kPanicText)));
    }
    task.reset();
  });
  return promise;
}

// A whole method of the class of `tag`: `prepare(env, argv, native)` converts the arguments and
// gives the body, or the conversion's error, which is thrown.
template <class R, class Native, class Prepare>
napi_value run_method(napi_env env, napi_callback_info info, std::size_t argc,
                      const napi_type_tag& tag, const char* class_name, Prepare&& prepare) {
  auto call = begin_call(env, info, argc, tag, class_name);
  if (!call) {
    throw_js_error(env, call.error());
    return nullptr;
  }
  std::expected<napi_value, JsError> promise;
  try {
    std::expected<MethodBody<R>, JsError> body =
        prepare(env, call->argv.data(), *static_cast<Native*>(call->native));
    promise =
        body ? start_call<R>(env, call->this_ref, std::move(*body)) : std::unexpected(body.error());
  } catch (...) {
    // Before the promise is handed out nothing has started, so the call throws like a refused
    // argument, and `this` is let go.
    promise = std::unexpected(
        JsError::from_exception(std::current_exception(), "Failed to start the call"));
  }
  if (!promise) {
    release_this(env, call->this_ref);
    throw_js_error(env, promise.error());
    return nullptr;
  }
  return *promise;
}

}  // namespace tulv::napi
