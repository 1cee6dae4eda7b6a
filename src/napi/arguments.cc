#include "napi/arguments.h"

#include <fmt/format.h>

#include <cstring>

namespace tulv::napi {

namespace {

// The UTF-8 text of a value known to be a string.
std::expected<std::string, napi_status> utf8_of(napi_env env, napi_value value) {
  std::size_t len = 0;
  napi_status s = napi_get_value_string_utf8(env, value, nullptr, 0, &len);
  if (s != napi_ok) return std::unexpected(s);
  std::string out(len + 1, '\0');
  s = napi_get_value_string_utf8(env, value, out.data(), out.size(), &len);
  if (s != napi_ok) return std::unexpected(s);
  out.resize(len);
  return out;
}

JsError pending_or(napi_env env, napi_status status, std::string message) {
  bool pending = false;
  if (status == napi_pending_exception ||
      (napi_is_exception_pending(env, &pending) == napi_ok && pending)) {
    return JsError::of(napi_pending_exception, "a JavaScript exception is pending");
  }
  return JsError::of(status, std::move(message));
}

// `JSON.stringify(value)` of the current global; "undefined" when it gives no text.
std::expected<std::string, JsError> json_text(napi_env env, napi_value value) {
  napi_value global = nullptr;
  napi_value json = nullptr;
  napi_value stringify = nullptr;
  napi_value text = nullptr;
  napi_status s = napi_get_global(env, &global);
  if (s == napi_ok) s = napi_get_named_property(env, global, "JSON", &json);
  if (s == napi_ok) s = napi_get_named_property(env, json, "stringify", &stringify);
  if (s == napi_ok) s = napi_call_function(env, json, stringify, 1, &value, &text);
  if (s != napi_ok) return std::unexpected(pending_or(env, s, "Failed to describe an object"));
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, text, &type) != napi_ok || type != napi_string) return "undefined";
  auto utf8 = utf8_of(env, text);
  if (!utf8) return std::unexpected(pending_or(env, utf8.error(), "Failed to describe an object"));
  return *utf8;
}

std::expected<napi_valuetype, JsError> optional_type(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  napi_status s = napi_typeof(env, value, &type);
  if (s != napi_ok) return std::unexpected(JsError::of(s, "the value is not an optional value"));
  return type;
}

bool absent(napi_valuetype type) { return type == napi_undefined || type == napi_null; }

JsError number_refused(napi_env env, napi_status status, napi_value value, const char* native) {
  napi_valuetype type = napi_undefined;
  const char* name = napi_typeof(env, value, &type) == napi_ok ? value_type_name(type) : "Unknown";
  return JsError::of(status,
                     fmt::format("Failed to convert napi value {} into type `{}`", name, native));
}

}  // namespace

const char* value_type_name(napi_valuetype type) {
  switch (type) {
    case napi_undefined:
      return "Undefined";
    case napi_null:
      return "Null";
    case napi_boolean:
      return "Boolean";
    case napi_number:
      return "Number";
    case napi_string:
      return "String";
    case napi_symbol:
      return "Symbol";
    case napi_object:
      return "Object";
    case napi_function:
      return "Function";
    case napi_external:
      return "External";
    default:
      return "Unknown";
  }
}

std::expected<std::string, JsError> describe_value(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (napi_status s = napi_typeof(env, value, &type); s != napi_ok) {
    return std::unexpected(JsError::of(s, "Failed to read the type of a value"));
  }
  switch (type) {
    case napi_boolean:
    case napi_number: {
      napi_value text = nullptr;
      napi_status s = napi_coerce_to_string(env, value, &text);
      auto utf8 = s == napi_ok ? utf8_of(env, text) : std::unexpected(s);
      if (!utf8)
        return std::unexpected(pending_or(env, utf8.error(), "Failed to describe a value"));
      return fmt::format("{} {} ", value_type_name(type), *utf8);
    }
    case napi_object: {
      auto json = json_text(env, value);
      if (!json) return std::unexpected(json.error());
      return "Object " + *json;
    }
    case napi_function: {
      napi_value name = nullptr;
      std::string text;
      if (napi_get_named_property(env, value, "name", &name) == napi_ok) {
        napi_valuetype name_type = napi_undefined;
        if (napi_typeof(env, name, &name_type) == napi_ok && name_type == napi_string) {
          text = utf8_of(env, name).value_or("");
        }
      } else {
        bool pending = false;
        if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
          return std::unexpected(JsError::of(napi_pending_exception, "a getter threw"));
        }
      }
      return fmt::format("function {}(..) ", text.empty() ? "anonymous" : text);
    }
    default:
      return std::string(value_type_name(type));
  }
}

std::expected<std::string, JsError> string_arg(napi_env env, napi_value value) try {
  auto text = utf8_of(env, value);
  if (text) return std::move(*text);
  auto shown = describe_value(env, value);
  if (!shown) return std::unexpected(shown.error());
  return std::unexpected(JsError::of(
      text.error(),
      fmt::format("Failed to convert JavaScript value `{}` into type `String`", *shown)));
} catch (...) {
  // A string, or the description of a refused value, too large for the memory left.
  return std::unexpected(JsError::from_exception(
      std::current_exception(), "Failed to convert JavaScript value into type `String`"));
}

std::expected<std::optional<std::string>, JsError> optional_string_arg(napi_env env,
                                                                       napi_value value) {
  auto type = optional_type(env, value);
  if (!type) return std::unexpected(type.error());
  if (absent(*type)) return std::nullopt;
  auto text = string_arg(env, value);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

std::expected<double, JsError> number_arg(napi_env env, napi_value value) {
  double out = 0;
  napi_status s = napi_get_value_double(env, value, &out);
  if (s != napi_ok) return std::unexpected(number_refused(env, s, value, "double"));
  return out;
}

std::expected<std::optional<double>, JsError> optional_number_arg(napi_env env, napi_value value) {
  auto type = optional_type(env, value);
  if (!type) return std::unexpected(type.error());
  if (absent(*type)) return std::nullopt;
  auto number = number_arg(env, value);
  if (!number) return std::unexpected(number.error());
  return std::optional<double>(*number);
}

std::expected<double, JsError> uint32_number_arg(napi_env env, napi_value value) {
  double out = 0;
  napi_status s = napi_get_value_double(env, value, &out);
  if (s != napi_ok) return std::unexpected(number_refused(env, s, value, "uint32"));
  return out;
}

std::expected<std::optional<bool>, JsError> optional_bool_arg(napi_env env, napi_value value) {
  auto type = optional_type(env, value);
  if (!type) return std::unexpected(type.error());
  if (absent(*type)) return std::nullopt;
  bool out = false;
  napi_status s = napi_get_value_bool(env, value, &out);
  if (s != napi_ok) return std::unexpected(JsError::of(s, "the value is not a boolean"));
  return std::optional<bool>(out);
}

std::expected<std::string, JsError> buffer_arg(napi_env env, napi_value value) {
  napi_ref ref = nullptr;
  napi_status s = napi_create_reference(env, value, 1, &ref);
  if (s != napi_ok)
    return std::unexpected(JsError::of(s, "Failed to create reference from Buffer"));
  void* data = nullptr;
  std::size_t len = 0;
  // Some Node.js versions abort instead of failing when the value is no view of bytes.
  bool is_buffer = false;
  s = napi_is_buffer(env, value, &is_buffer);
  if (s == napi_ok && !is_buffer) s = napi_invalid_arg;
  if (s == napi_ok) s = napi_get_buffer_info(env, value, &data, &len);
  std::expected<std::string, JsError> copy;
  if (s != napi_ok) {
    copy = std::unexpected(JsError::of(s, "Failed to get Buffer pointer and length"));
  } else {
    try {
      if (len > 0) copy->assign(static_cast<const char*>(data), len);
    } catch (...) {
      copy = std::unexpected(JsError::from_exception(
          std::current_exception(), fmt::format("Failed to copy the Buffer of {} bytes", len)));
    }
  }
  // The copy is the body's; the Buffer itself need not stay pinned.
  uint32_t count = 0;
  napi_reference_unref(env, ref, &count);
  napi_delete_reference(env, ref);
  return copy;
}

}  // namespace tulv::napi
