/*
 * Reads JavaScript values into C++ ones without coercing them, and makes strings in the other
 * direction. A value of the wrong type comes back as a `JsError` built by `wrong_kind`, which
 * keeps the failed status as the error's code and looks the value's type up again for the message.
 * Nothing is thrown here; the caller passes the error on.
 */
#include "napi/js_value.h"

#include <fmt/format.h>

namespace tulv::napi {

namespace {

// The message of a failed conversion: the expected type and what was given, with the value
// itself when it is a short primitive.
JsError wrong_kind(napi_env env, napi_status status, std::string_view expected, napi_value value) {
  // `true` given to `to_string` yields code "StringExpected" and "expected String, got boolean
  // true". A string's content is left out; only its type is named.
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) {
    return JsError::of(status, fmt::format("expected {}", expected));
  }
  std::string shown;
  if (type == napi_number) {
    double d = 0;
    if (napi_get_value_double(env, value, &d) == napi_ok) shown = fmt::format(" {}", d);
  } else if (type == napi_boolean) {
    bool b = false;
    if (napi_get_value_bool(env, value, &b) == napi_ok) shown = b ? " true" : " false";
  } else if (type == napi_object) {
    // `napi_typeof` reports an array as a plain object, so it needs its own check to be named in
    // the message.
    bool array = false;
    if (napi_is_array(env, value, &array) == napi_ok && array) {
      return JsError::of(status, fmt::format("expected {}, got an array", expected));
    }
  }
  return JsError::of(status,
                     fmt::format("expected {}, got {}{}", expected, type_name(type), shown));
}

}  // namespace

const char* type_name(napi_valuetype type) {
  switch (type) {
    case napi_undefined:
      return "undefined";
    case napi_null:
      return "null";
    case napi_boolean:
      return "boolean";
    case napi_number:
      return "number";
    case napi_string:
      return "string";
    case napi_symbol:
      return "symbol";
    case napi_object:
      return "object";
    case napi_function:
      return "function";
    case napi_external:
      return "external";
    case napi_bigint:
      return "bigint";
  }
  // Reached only for a value outside the enumerators above.
  return "unknown";
}

std::expected<napi_valuetype, JsError> type_of(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  napi_status s = napi_typeof(env, value, &type);
  if (s != napi_ok) return std::unexpected(JsError::of(s, "Failed to read the type of a value"));
  return type;
}

std::expected<napi_value, JsError> get_property(napi_env env, napi_value object,
                                                std::string_view name) {
  napi_value key = make_string(env, name);
  napi_value out = nullptr;
  // A throwing getter leaves its exception pending, and the "PendingException" failure makes
  // the caller throw nothing of its own: the getter's exception is what JavaScript sees.
  // Clearing it here would leave a failed constructor throwing nothing at all.
  napi_status s = napi_get_property(env, object, key, &out);
  // A key that could not be made fails here too, whatever status the lookup gave.
  if (s != napi_ok || key == nullptr) {
    return std::unexpected(
        JsError::of(s, fmt::format("Failed to get property with field `{}`", name)));
  }
  return out;
}

std::expected<std::string, JsError> to_string(napi_env env, napi_value value) {
  std::size_t len = 0;
  // With no buffer this call only measures: `len` becomes the size in UTF-8 bytes, without the
  // terminator.
  napi_status s = napi_get_value_string_utf8(env, value, nullptr, 0, &len);
  if (s != napi_ok) return std::unexpected(wrong_kind(env, s, "String", value));
  // Node-API writes a terminating NUL within the size it is given, so without the extra byte the
  // last character would be lost. "é" measures 2, is read into 3 bytes and is cut back to 2 below.
  std::string out(len + 1, '\0');
  s = napi_get_value_string_utf8(env, value, out.data(), out.size(), &len);
  if (s != napi_ok) return std::unexpected(wrong_kind(env, s, "String", value));
  out.resize(len);
  return out;
}

std::expected<bool, JsError> to_bool(napi_env env, napi_value value) {
  bool out = false;
  napi_status s = napi_get_value_bool(env, value, &out);
  if (s != napi_ok) return std::unexpected(wrong_kind(env, s, "Boolean", value));
  return out;
}

std::expected<double, JsError> to_double(napi_env env, napi_value value) {
  double out = 0;
  napi_status s = napi_get_value_double(env, value, &out);
  if (s != napi_ok) return std::unexpected(wrong_kind(env, s, "Number", value));
  return out;
}

std::expected<napi_value, JsError> to_object(napi_env env, napi_value value) {
  auto type = type_of(env, value);
  if (!type) return std::unexpected(type.error());
  // Functions pass because they carry properties like objects, and arrays pass as objects. `null`
  // has a type of its own and is refused.
  if (*type != napi_object && *type != napi_function) {
    return std::unexpected(wrong_kind(env, napi_object_expected, "Object", value));
  }
  return value;
}

napi_value make_string(napi_env env, std::string_view text) {
  napi_value out = nullptr;
  // The status is dropped: on failure `out` stays nullptr, which callers have to check, as
  // `get_property` does with its key.
  napi_create_string_utf8(env, text.data(), text.size(), &out);
  return out;
}

}  // namespace tulv::napi
