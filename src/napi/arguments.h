#pragma once

// The argument kinds of the asynchronous methods: each turns one JavaScript value into a native
// value owned by the call, or fails with the Node-API status of the refused value as `code`
// ("StringExpected", "NumberExpected", "BooleanExpected", "InvalidArg", ...). An optional kind
// reads `undefined` and `null` as absent. A JavaScript exception raised while a value is read
// (a throwing `toJSON` while the value is described) is left pending and reported as
// "PendingException", so that it propagates unchanged.
//
// JavaScript thread only.

#include <node_api.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "napi/js_error.h"

namespace tulv::napi {

// "Undefined", "Null", "Boolean", "Number", "String", "Symbol", "Object", "Function",
// "External"; "Unknown" for every other type, BigInt included.
const char* value_type_name(napi_valuetype type);

// How a refused value is shown in the string kind's message: "Number 42 ", "Object [1,2]",
// "function anonymous(..) ", "Undefined".
std::expected<std::string, JsError> describe_value(napi_env env, napi_value value);

std::expected<std::string, JsError> string_arg(napi_env env, napi_value value);
std::expected<std::optional<std::string>, JsError> optional_string_arg(napi_env env,
                                                                       napi_value value);
std::expected<double, JsError> number_arg(napi_env env, napi_value value);
std::expected<std::optional<double>, JsError> optional_number_arg(napi_env env, napi_value value);
// A number meant as an unsigned 32-bit integer, read whole: reduced to 32 bits as Node-API
// would, -1 and NaN would pass for modes, so the body checks the number itself
// (`require_uint32`). Another type is refused here, named as the 32-bit type.
std::expected<double, JsError> uint32_number_arg(napi_env env, napi_value value);
std::expected<std::optional<bool>, JsError> optional_bool_arg(napi_env env, napi_value value);

// The bytes of a Buffer (any Uint8Array), copied here on the JavaScript thread: a caller that
// changes or transfers the Buffer after the call returns cannot reach what the body writes.
std::expected<std::string, JsError> buffer_arg(napi_env env, napi_value value);

}  // namespace tulv::napi
