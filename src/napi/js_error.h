#pragma once

// The error the binding throws into JavaScript: an `Error` whose `code` is a Node-API status
// name ("InvalidArg", "StringExpected", "GenericFailure", ...) and whose `message` is the text.
// Plain value; built on any thread, thrown only on the JavaScript thread.

#include <node_api.h>

#include <string>
#include <utility>

namespace tulv::napi {

struct JsError {
  std::string code;
  std::string message;

  static JsError of(napi_status status, std::string message);
  static JsError invalid_arg(std::string message) { return {"InvalidArg", std::move(message)}; }
  static JsError generic(std::string message) { return {"GenericFailure", std::move(message)}; }

  // Appends " on {type}.{field}": the place of a configuration field, innermost first.
  JsError&& on(std::string_view type, std::string_view field) &&;

  friend bool operator==(const JsError&, const JsError&) = default;
};

// "Ok", "InvalidArg", "ObjectExpected", ...: the Node-API status by its name.
const char* status_name(napi_status status);

// Throws `error` as a JavaScript `Error` with its `code`. Nothing is thrown while an exception
// is already pending, nor for "PendingException", whose exception is the one to propagate.
void throw_js_error(napi_env env, const JsError& error);

// A new `Error` value with `code` and `message`, or nullptr when even that fails.
napi_value make_js_error(napi_env env, const JsError& error);

}  // namespace tulv::napi
