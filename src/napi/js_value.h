#pragma once

// Conversions of JavaScript values to native ones, each failing with the Node-API status of the
// conversion ("StringExpected", "NumberExpected", ...) and a message that names the expected
// type and the value it got. Called on the JavaScript thread only.

#include <node_api.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "napi/js_error.h"

namespace tulv::napi {

// "undefined", "null", "boolean", "number", "string", "symbol", "object", "function",
// "external", "bigint".
const char* type_name(napi_valuetype type);

std::expected<napi_valuetype, JsError> type_of(napi_env env, napi_value value);

// The property `name` of `object`, or why it could not be read.
std::expected<napi_value, JsError> get_property(napi_env env, napi_value object,
                                                std::string_view name);

std::expected<std::string, JsError> to_string(napi_env env, napi_value value);
std::expected<bool, JsError> to_bool(napi_env env, napi_value value);
std::expected<double, JsError> to_double(napi_env env, napi_value value);
// An object (arrays and functions included; `null` is refused).
std::expected<napi_value, JsError> to_object(napi_env env, napi_value value);

napi_value make_string(napi_env env, std::string_view text);

}  // namespace tulv::napi
