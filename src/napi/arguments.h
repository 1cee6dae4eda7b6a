#pragma once

// The argument kinds of the asynchronous methods: each turns one JavaScript value into a native
// value owned by the call, or fails with the Node-API status of the refused value as `code`
// ("StringExpected", "NumberExpected", "BooleanExpected", "InvalidArg", ...). An optional kind
// reads `undefined` and `null` as absent. A JavaScript exception raised while a value is read is
// left pending and reported as "PendingException", so that it propagates unchanged.
//
// JavaScript thread only.

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "napi/js_error.h"

namespace tulv::napi {

// "Undefined", "Null", "Boolean", "Number", "String", "Symbol", "Object", "Function",
// "External"; "Unknown" for every other type, BigInt included.
const char* value_type_name(napi_valuetype type);

// How a refused value is named in a refusal: "a number", "a Buffer", "an object", "undefined";
// never the value itself.
std::string kind_shown(napi_env env, napi_value value);
// A Buffer, another typed array, an ArrayBuffer or a DataView.
bool holds_bytes(napi_env env, napi_value value);

// `what` names the argument in the refusal ("path: expected a string, got a number"); empty, the
// refusal names none.
std::expected<std::string, JsError> string_arg(napi_env env, napi_value value,
                                               std::string_view what = {});
// A text to write: bytes given instead are refused with a pointer to `bytes_method`.
std::expected<std::string, JsError> text_arg(napi_env env, napi_value value, std::string_view what,
                                             std::string_view bytes_method);
std::expected<std::optional<std::string>, JsError> optional_string_arg(napi_env env,
                                                                       napi_value value,
                                                                       std::string_view what = {});
std::expected<double, JsError> number_arg(napi_env env, napi_value value,
                                          std::string_view what = {});
std::expected<std::optional<double>, JsError> optional_number_arg(napi_env env, napi_value value,
                                                                  std::string_view what = {});
// A number meant as an unsigned 32-bit integer, read whole: reduced to 32 bits as Node-API
// would, -1 and NaN would pass for modes, so the body checks the number itself
// (`require_uint32`). Another type is refused here, named as the 32-bit type.
std::expected<double, JsError> uint32_number_arg(napi_env env, napi_value value,
                                                 std::string_view what = {});
std::expected<std::optional<bool>, JsError> optional_bool_arg(napi_env env, napi_value value,
                                                              std::string_view what = {});

// The bytes of a Buffer (any Uint8Array), copied here on the JavaScript thread: a caller that
// changes or transfers the Buffer after the call returns cannot reach what the body writes.
std::expected<std::string, JsError> buffer_arg(napi_env env, napi_value value,
                                               std::string_view what = {});

// The name of an argument as a template argument: `Named<Str, "path">`.
template <std::size_t N>
struct ArgName {
  char text[N];
  constexpr ArgName(const char (&s)[N]) {  // NOLINT: implicit, for the literal
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

// An argument kind whose refusals name the argument.
template <class Kind, ArgName Name>
struct Named {
  using type = typename Kind::type;
  static auto convert(napi_env env, napi_value v) { return Kind::convert(env, v, Name.text); }
};

}  // namespace tulv::napi
