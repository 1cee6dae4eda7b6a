#pragma once

// The frame every asynchronous method runs in. On the JavaScript thread the callback reads its
// fixed number of arguments (`begin_call`), pins `this` with a reference, finds the native object
// behind it by its class's type tag (once for calls in a row on one object), converts the
// arguments, and `start_call` creates the promise and its completion, counts it as pending in the
// environment's completion channel (completion_channel.h) and queues the body on the binding pool.
// The body task hands its result over itself, and so does it when the body ends by an exception
// instead: the promise rejects with the text of a `FixedTextFault`, else with "Panic in async
// function", after the fault's report went to standard error. On the JavaScript thread the
// completion converts the result (results.h), settles the promise and only then releases the
// reference to `this`.
//
// Ownership: the body task owns the completion until it finishes it; the channel owns it from
// then until it is settled. A call whose task the pool drops at shutdown is never settled.
//
// Threads: `begin_call`, `start_call`, the settlement and the completion hook on the JavaScript
// thread; the body on a pool thread, touching no JavaScript value.

#include <node_api.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "napi/completion_channel.h"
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

// The call's start: `argc` arguments (missing ones read as `undefined`), the reference to `this`
// and the native object wrapped by the class of `tag`.
std::expected<MethodCall, JsError> begin_call(napi_env env, napi_callback_info info,
                                              std::size_t argc, const napi_type_tag& tag,
                                              const char* class_name);

// Unreferences and deletes the reference to `this` of a call that throws.
void release_this(napi_env env, napi_ref this_ref);

// The completion hook: unreference and delete the reference to `this`. A failure is a broken
// invariant that ends the process.
void run_completion_hook(napi_env env, napi_ref this_ref);

// The rejection of a body that ended by a fault: its fixed text, or "Panic in async function".
// The report goes to standard error first, from the thread that caught it, whose stack still
// shows the body. Allocates nothing that could throw again.
const char* fault_text(std::exception_ptr fault) noexcept;

// Rejects the promise of `deferred` with the rejection value of `error`, with `cause` (when not
// nullptr) as its "cause" property. JavaScript thread.
void reject_deferred(napi_env env, napi_deferred deferred, const JsError& error,
                     napi_value cause) noexcept;

// Converts `result` and settles the promise of `deferred` with it. A conversion that throws or
// fails rejects the promise instead, with the exception that the failure left pending, if any, as
// the rejection's "cause"; nothing is left pending for the calls settled after it. JavaScript
// thread.
template <class R>
void settle_deferred(napi_env env, napi_deferred deferred,
                     std::expected<R, JsError>&& result) noexcept {
  std::expected<napi_value, JsError> value;
  try {
    if (result) {
      value = to_js(env, std::move(*result));
    } else {
      value = std::unexpected(std::move(result.error()));
    }
  } catch (...) {
    // This may run inside Node's own callback: the promise rejects instead.
    value = std::unexpected(
        JsError::from_exception(std::current_exception(), "Failed to convert the result"));
  }
  if (value) {
    // Resolving consumes the deferred handle unless it fails before it starts, which only a
    // pending exception makes it do.
    napi_status s = napi_resolve_deferred(env, deferred, *value);
    if (s != napi_pending_exception) return;
    value = std::unexpected(JsError::of(s, "Resolve deferred value failed"));
  }
  napi_value cause = take_pending_exception(env);
  reject_deferred(env, deferred, value.error(), cause);
}

template <class R>
using MethodBody = std::move_only_function<std::expected<R, JsError>()>;

// One call of result kind R: the promise's deferred handle and the reference to `this`, made on
// the JavaScript thread; the result or the fault's text, filled by the thread that has it;
// settled on the JavaScript thread, where the result is converted, the promise settled and only
// then `this` let go.
//
// A call run on the pool keeps its body here. The body's captures (the arguments' copies, the
// closure itself) were allocated on the JavaScript thread; released by the worker, they went back
// to the JavaScript thread's arena under its lock, and a worker preempted while holding that lock
// held the JavaScript thread's next allocation for as long. With `release_at_settlement` they are
// released on the JavaScript thread, by the settlement, before the promise settles, into the
// thread's own cache, which the next call's allocations take them from. Calls whose arguments may
// be large (written bytes and texts) leave that to the worker, which then holds no more memory
// than the call needs.
template <class R>
class CallCompletion final : public Completion {
 public:
  CallCompletion(napi_deferred deferred, napi_ref this_ref)
      : deferred_(deferred), this_ref_(this_ref) {}

  void set_result(std::expected<R, JsError>&& result) noexcept {
    result_.emplace(std::move(result));
  }
  void set_fault(const char* text) noexcept { fault_ = text; }

  void hold_body(MethodBody<R> body, bool release_at_settlement) noexcept {
    body_ = std::move(body);
    release_at_settlement_ = release_at_settlement;
  }

  // Runs the held body and keeps its result, or the fault that ended it. Pool thread.
  void run_body() noexcept {
    try {
      set_result(body_());
    } catch (...) {
      set_fault(fault_text(std::current_exception()));
    }
    // Otherwise the body's captures go before the promise settles, with the settlement.
    if (!release_at_settlement_) body_ = nullptr;
  }

 private:
  void settle(napi_env env) noexcept override {
    body_ = nullptr;
    if (fault_ != nullptr || !result_) {
      settle_deferred<R>(
          env, deferred_,
          std::unexpected(JsError::generic(fault_ != nullptr ? fault_ : kPanicText)));
    } else {
      settle_deferred<R>(env, deferred_, std::move(*result_));
    }
    run_completion_hook(env, this_ref_);
  }

  napi_deferred deferred_;
  napi_ref this_ref_;
  std::optional<std::expected<R, JsError>> result_;
  const char* fault_ = nullptr;  // a static text
  MethodBody<R> body_;
  bool release_at_settlement_ = false;
};

// A started call whose result may come from any thread, at most once: later hand-overs, and
// one after the call was dropped unsettled, do nothing. Dropping it unsettled leaves the call
// pending (as a body the pool dropped at shutdown does).
template <class R>
class Handoff {
 public:
  explicit Handoff(CallCompletion<R>* call) : call_(call) {}
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;
  ~Handoff() { delete call_.exchange(nullptr, std::memory_order_acq_rel); }

  void hand_over(std::expected<R, JsError>&& result) noexcept {
    CallCompletion<R>* call = call_.exchange(nullptr, std::memory_order_acq_rel);
    if (call == nullptr) return;
    call->set_result(std::move(result));
    call->finish();
  }

 private:
  std::atomic<CallCompletion<R>*> call_;
};

// The promise and its completion, not yet counted as pending. On
// failure nothing was made and the caller still owns `this_ref`.
template <class R>
std::expected<std::pair<napi_value, std::unique_ptr<CallCompletion<R>>>, JsError> open_call(
    napi_env env, napi_ref this_ref) {
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  if (napi_status s = napi_create_promise(env, &deferred, &promise); s != napi_ok) {
    return std::unexpected(JsError::of(s, "Failed to create the promise"));
  }
  // A throw from here on drops the promise unsettled, which nothing waits for.
  return std::pair{promise, std::make_unique<CallCompletion<R>>(deferred, this_ref)};
}

// A body on the pool, held by its call: it settles its own fault, so no task watches it. Small
// enough to be held inside the pool's task, with no allocation of its own.
template <class R>
struct BodyTask {
  std::unique_ptr<CallCompletion<R>> call;
  // Background work holds back while calls wait for a thread.
  util::QueuedForegroundCall queued{};

  void operator()() noexcept {
    queued.started();
    CallCompletion<R>* done = call.release();
    done->run_body();
    done->finish();
  }
};

// The promise, its completion and the body task. On failure nothing was started
// and the caller still owns `this_ref`. See `CallCompletion` for `release_at_settlement`.
template <class R>
std::expected<napi_value, JsError> start_call(napi_env env, napi_ref this_ref, MethodBody<R> body,
                                              bool release_at_settlement) {
  auto channel = CompletionChannel::of(env);
  if (!channel) return std::unexpected(channel.error());
  auto opened = open_call<R>(env, this_ref);
  if (!opened) return std::unexpected(opened.error());
  CallCompletion<R>& call = *opened->second;
  call.hold_body(std::move(body), release_at_settlement);
  std::move_only_function<void()> task = BodyTask<R>{std::move(opened->second)};
  // Counted before it is queued, since the body may finish at once; uncounted again when the
  // pool does not take it (its call, dropped with the task, was never handed out).
  (*channel)->start(env, call);
  bool queued = false;
  try {
    queued = (*channel)->pool().spawn(std::move(task), log::TaskSpan::None);
  } catch (...) {
    (*channel)->unstart(env);
    throw;
  }
  if (!queued) {
    (*channel)->unstart(env);
    return std::unexpected(JsError::generic("the binding task runtime is not running"));
  }
  return opened->first;
}

// A call whose result was found on the JavaScript thread without waiting: its promise, made
// settled. Its handlers still run only after the caller's code, as a promise's always do.
template <class R>
std::expected<napi_value, JsError> settled_call(napi_env env, std::expected<R, JsError>&& result) {
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  if (napi_status s = napi_create_promise(env, &deferred, &promise); s != napi_ok) {
    return std::unexpected(JsError::of(s, "Failed to create the promise"));
  }
  settle_deferred<R>(env, deferred, std::move(result));
  return promise;
}

// A result found on the JavaScript thread after its turn of the event loop had answered enough
// at once: its promise settles at the end of the turn (`CompletionChannel::defer`), so that an
// awaited chain of such calls lets the loop turn, with no trip to the pool.
template <class R>
struct LaterAnswer {
  std::expected<R, JsError> result;
};

// The promise of a `LaterAnswer`, to be settled at the end of the turn; none, with `result` and
// `this_ref` left to the caller, when the end of the turn cannot be scheduled.
template <class R>
std::optional<napi_value> deferred_call(napi_env env, napi_ref this_ref,
                                        std::expected<R, JsError>& result) {
  auto channel = CompletionChannel::of(env);
  if (!channel) return std::nullopt;
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  if (napi_create_promise(env, &deferred, &promise) != napi_ok) return std::nullopt;
  auto call = std::make_unique<CallCompletion<R>>(deferred, this_ref);
  (*channel)->start(env, *call);
  if (!(*channel)->defer(env, *call)) {
    // Dropped unsettled: that promise was never handed out.
    (*channel)->unstart(env);
    return std::nullopt;
  }
  call->set_result(std::move(result));
  call.release();  // the channel settles and frees it
  return promise;
}

// What a method's preparation gives: the body to run on the pool, or the call's result found at
// once on the JavaScript thread, to settle now or at the end of the turn.
template <class R>
using BodyOrAnswer = std::variant<MethodBody<R>, std::expected<R, JsError>, LaterAnswer<R>>;

// A whole method of the class of `tag`: `prepare(env, argv, native)` converts the arguments and
// gives the body (or a `BodyOrAnswer`), or the conversion's error, which is thrown. With
// `kReleaseAtSettlement`, the body's captures are released on the JavaScript thread (see
// `CallCompletion`): for calls whose arguments are small.
template <class R, class Native, bool kReleaseAtSettlement = false, class Prepare>
napi_value run_method(napi_env env, napi_callback_info info, std::size_t argc,
                      const napi_type_tag& tag, const char* class_name, Prepare&& prepare) {
  auto call = begin_call(env, info, argc, tag, class_name);
  if (!call) {
    throw_js_error(env, call.error());
    return nullptr;
  }
  std::expected<napi_value, JsError> promise;
  try {
    auto prepared = prepare(env, call->argv.data(), *static_cast<Native*>(call->native));
    if (!prepared) {
      promise = std::unexpected(prepared.error());
    } else if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*prepared)>,
                                        BodyOrAnswer<R>>) {
      if (auto* answer = std::get_if<std::expected<R, JsError>>(&*prepared)) {
        // Settled before it is handed out, so no pending call holds `this`.
        promise = settled_call<R>(env, std::move(*answer));
        if (promise) release_this(env, call->this_ref);
      } else if (auto* later = std::get_if<LaterAnswer<R>>(&*prepared)) {
        if (auto deferred = deferred_call<R>(env, call->this_ref, later->result)) {
          promise = *deferred;
        } else {
          promise = settled_call<R>(env, std::move(later->result));
          if (promise) release_this(env, call->this_ref);
        }
      } else {
        promise = start_call<R>(env, call->this_ref, std::move(std::get<MethodBody<R>>(*prepared)),
                                kReleaseAtSettlement);
      }
    } else {
      promise = start_call<R>(env, call->this_ref, std::move(*prepared), kReleaseAtSettlement);
    }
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
