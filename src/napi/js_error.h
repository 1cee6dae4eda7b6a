#pragma once

// The error the binding throws into JavaScript: an `Error` whose `code` is a Node-API status
// name ("InvalidArg", "StringExpected", "GenericFailure", ...) and whose `message` is the text.
// Plain value; built on any thread, thrown only on the JavaScript thread.

#include <node_api.h>

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace tulv::napi {

struct JsError {
  std::string code;
  std::string message;

  static JsError of(napi_status status, std::string message);
  static JsError invalid_arg(std::string message) { return {"InvalidArg", std::move(message)}; }
  static JsError generic(std::string message) { return {"GenericFailure", std::move(message)}; }

  // What a caught exception becomes where it would otherwise leave the binding: code
  // "GenericFailure", the message `what` followed by ": " and the exception's text, which reads
  // "out of memory" for a failed allocation.
  static JsError from_exception(std::exception_ptr e, std::string_view what);

  // Appends " on {type}.{field}": the place of a configuration field, innermost first.
  JsError&& on(std::string_view type, std::string_view field) &&;

  friend bool operator==(const JsError&, const JsError&) = default;
};

// "Ok", "InvalidArg", "ObjectExpected", ...: the Node-API status by its name.
const char* status_name(napi_status status);

// Throws `error` as a JavaScript `Error` with its `code`. Nothing is thrown while an exception
// is already pending, nor for "PendingException", whose exception is the one to propagate.
void throw_js_error(napi_env env, const JsError& error);

// A new `Error` value with `code` and `message`, or nullptr when even that fails. A message too
// long for a JavaScript string is cut (`cut_message`), then replaced by a fixed text.
napi_value make_js_error(napi_env env, const JsError& error);

// The exception a failed Node-API call left pending, now cleared; nullptr when there is none.
napi_value take_pending_exception(napi_env env);

// The first 4096 bytes of `message` (whole UTF-8 characters), an ellipsis and the whole size.
std::string cut_message(std::string_view message);

// Runs `callback(env)` as the one exception boundary of a Node-API entry point: an exception it
// lets out is thrown into JavaScript as `JsError::from_exception(..., what)` and nullptr is
// returned, so that nothing thrown below ever reaches Node (which would end the process).
template <class F>
napi_value exception_boundary(napi_env env, std::string_view what, F&& callback) noexcept {
  try {
    return std::forward<F>(callback)();
  } catch (...) {
    try {
      throw_js_error(env, JsError::from_exception(std::current_exception(), what));
    } catch (...) {
      napi_throw_error(env, "GenericFailure", "out of memory");
    }
    return nullptr;
  }
}

// A Node-API callback `F` behind `exception_boundary`.
template <napi_callback F>
napi_value guarded(napi_env env, napi_callback_info info) noexcept {
  return exception_boundary(env, "Failed to run the native method", [&] { return F(env, info); });
}

}  // namespace tulv::napi
