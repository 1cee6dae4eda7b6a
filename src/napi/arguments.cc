/*
 * Turns JavaScript values into native copies, or into refusals that carry a Node-API status. Each
 * reader lets Node-API do the type check and passes a failed status to `refused`, which words the
 * message and gives way to a pending exception. The optional readers look at the type first,
 * return an empty optional for `undefined` and `null`, and otherwise apply the same strict check
 * as the required ones.
 */
#include "napi/arguments.h"

#include <fmt/format.h>

#include <cstring>

namespace tulv::napi {

namespace {

// The UTF-8 text of a value known to be a string.
std::expected<std::string, napi_status> utf8_of(napi_env env, napi_value value) {
  std::size_t len = 0;
  // With no buffer this call yields only the length in bytes, without the terminator. It is also
  // the type check: a value that is no string fails here, before anything is allocated.
  napi_status s = napi_get_value_string_utf8(env, value, nullptr, 0, &len);
  if (s != napi_ok) return std::unexpected(s);
  // One byte more for the terminator Node-API writes, cut off again below. For "é" the length is
  // 2, the buffer 3 bytes and the result 2.
  std::string out(len + 1, '\0');
  s = napi_get_value_string_utf8(env, value, out.data(), out.size(), &len);
  if (s != napi_ok) return std::unexpected(s);
  out.resize(len);
  return out;
}

// Chooses between the refusal and an exception that is already pending. The exception wins and
// `message` is dropped, since the caller's script must see its own error. The second test is
// needed because a call can fail with another status while an exception is pending.
JsError pending_or(napi_env env, napi_status status, std::string message) {
  bool pending = false;
  if (status == napi_pending_exception ||
      (napi_is_exception_pending(env, &pending) == napi_ok && pending)) {
    return JsError::of(napi_pending_exception, "a JavaScript exception is pending");
  }
  return JsError::of(status, std::move(message));
}

std::expected<napi_valuetype, JsError> optional_type(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  napi_status s = napi_typeof(env, value, &type);
  if (s != napi_ok) return std::unexpected(JsError::of(s, "the value is not an optional value"));
  return type;
}

// Only these two count as absent; `false`, 0 and "" are values and go on to the type check.
bool absent(napi_valuetype type) { return type == napi_undefined || type == napi_null; }

// "path: " before a refusal when the argument has a name.
std::string named(std::string_view what, std::string_view refusal) {
  if (what.empty()) return std::string(refusal);
  return fmt::format("{}: {}", what, refusal);
}

}  // namespace

// Refusals name the argument and the kind of value, never the value: a 64 MiB Buffer given for a
// text is refused as fast as a number, and a secret in a wrong place is not echoed.
std::string kind_shown(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  // A failed type query still gives a usable phrase, so wording a refusal cannot itself fail on
  // it.
  if (napi_typeof(env, value, &type) != napi_ok) return "a value of unknown type";
  switch (type) {
    case napi_undefined:
      return "undefined";
    case napi_null:
      return "null";
    case napi_boolean:
      return "a boolean";
    case napi_number:
      return "a number";
    case napi_string:
      return "a string";
    case napi_symbol:
      return "a symbol";
    case napi_function:
      return "a function";
    case napi_object: {
      bool yes = false;
      // The order matters: a Buffer is also a Uint8Array, so it must be tested before the typed
      // arrays to get its own name. "an object" is left for what no test recognised. A test that
      // fails counts as a no.
      if (napi_is_buffer(env, value, &yes) == napi_ok && yes) return "a Buffer";
      if (napi_is_typedarray(env, value, &yes) == napi_ok && yes) return "a typed array";
      if (napi_is_arraybuffer(env, value, &yes) == napi_ok && yes) return "an ArrayBuffer";
      if (napi_is_dataview(env, value, &yes) == napi_ok && yes) return "a DataView";
      if (napi_is_array(env, value, &yes) == napi_ok && yes) return "an array";
      return "an object";
    }
    default:
      return "a bigint";
  }
}

// Buffers need no test of their own, being Uint8Arrays and so typed arrays.
bool holds_bytes(napi_env env, napi_value value) {
  bool yes = false;
  if (napi_is_typedarray(env, value, &yes) == napi_ok && yes) return true;
  if (napi_is_arraybuffer(env, value, &yes) == napi_ok && yes) return true;
  return napi_is_dataview(env, value, &yes) == napi_ok && yes;
}

namespace {

// Joins the parts of a refusal, as in "path: expected a string, got a number", and keeps `status`
// as its code unless an exception is pending.
JsError refused(napi_env env, napi_status status, napi_value value, std::string_view what,
                std::string_view expected) {
  return pending_or(
      env, status,
      named(what, fmt::format("expected {}, got {}", expected, kind_shown(env, value))));
}

}  // namespace

// Returns string literals, so the caller has nothing to free and may keep the pointer.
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

// The try block spans the whole function, so an allocation that fails while the text is copied
// becomes a `JsError` and no C++ exception leaves through here.
std::expected<std::string, JsError> string_arg(napi_env env, napi_value value,
                                               std::string_view what) try {
  auto text = utf8_of(env, value);
  if (text) return std::move(*text);
  return std::unexpected(refused(env, text.error(), value, what, "a string"));
} catch (...) {
  // A string too large for the memory left.
  return std::unexpected(
      JsError::from_exception(std::current_exception(), named(what, "cannot copy the text")));
}

std::expected<std::string, JsError> text_arg(napi_env env, napi_value value, std::string_view what,
                                             std::string_view bytes_method) {
  // Tested before the string check, whose general refusal would not tell the caller which method
  // takes bytes.
  if (holds_bytes(env, value)) {
    return std::unexpected(
        JsError::of(napi_string_expected,
                    named(what, fmt::format("expected a string; use {} for bytes", bytes_method))));
  }
  return string_arg(env, value, what);
}

std::expected<std::optional<std::string>, JsError> optional_string_arg(napi_env env,
                                                                       napi_value value,
                                                                       std::string_view what) {
  auto type = optional_type(env, value);
  if (!type) return std::unexpected(type.error());
  // An empty string is not absent: it comes back as an optional that holds "".
  if (absent(*type)) return std::nullopt;
  auto text = string_arg(env, value, what);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

std::expected<double, JsError> number_arg(napi_env env, napi_value value, std::string_view what) {
  double out = 0;
  // Nothing is coerced: the string "5" is refused. NaN and the infinities are numbers to
  // JavaScript and pass, so a range check is left to the caller.
  napi_status s = napi_get_value_double(env, value, &out);
  if (s != napi_ok) return std::unexpected(refused(env, s, value, what, "a number"));
  return out;
}

std::expected<std::optional<double>, JsError> optional_number_arg(napi_env env, napi_value value,
                                                                  std::string_view what) {
  auto type = optional_type(env, value);
  if (!type) return std::unexpected(type.error());
  if (absent(*type)) return std::nullopt;
  auto number = number_arg(env, value, what);
  if (!number) return std::unexpected(number.error());
  return std::optional<double>(*number);
}

std::expected<double, JsError> uint32_number_arg(napi_env env, napi_value value,
                                                 std::string_view what) {
  double out = 0;
  // Read as a double, 4294967296 stays out of range and can be noticed later; a 32-bit read would
  // wrap it to 0. Every unsigned 32-bit value is exact in a double.
  napi_status s = napi_get_value_double(env, value, &out);
  if (s != napi_ok) {
    return std::unexpected(refused(env, s, value, what, "a number such as 0o644"));
  }
  return out;
}

std::expected<std::optional<bool>, JsError> optional_bool_arg(napi_env env, napi_value value,
                                                              std::string_view what) {
  auto type = optional_type(env, value);
  if (!type) return std::unexpected(type.error());
  if (absent(*type)) return std::nullopt;
  bool out = false;
  // No truthiness is applied: 0 or "" given for a flag is refused, not read as false.
  napi_status s = napi_get_value_bool(env, value, &out);
  if (s != napi_ok) return std::unexpected(refused(env, s, value, what, "a boolean"));
  return std::optional<bool>(out);
}

std::expected<std::string, JsError> buffer_arg(napi_env env, napi_value value,
                                               std::string_view what) {
  napi_ref ref = nullptr;
  // The reference keeps the value alive until the copy is made. If it cannot be created, there is
  // nothing to release yet, so this is the one early return.
  napi_status s = napi_create_reference(env, value, 1, &ref);
  if (s != napi_ok) return std::unexpected(refused(env, s, value, what, "a Buffer or Uint8Array"));
  void* data = nullptr;
  std::size_t len = 0;
  // Some Node.js versions abort instead of failing when the value is no view of bytes.
  bool is_buffer = false;
  s = napi_is_buffer(env, value, &is_buffer);
  // Gives the plain "not a Buffer" answer a failing status, so that it skips the next call and
  // shares the refusal below with real Node-API failures.
  if (s == napi_ok && !is_buffer) s = napi_invalid_arg;
  if (s == napi_ok) s = napi_get_buffer_info(env, value, &data, &len);
  std::expected<std::string, JsError> copy;
  if (s != napi_ok) {
    copy = std::unexpected(refused(env, s, value, what, "a Buffer or Uint8Array"));
  } else {
    try {
      // `copy` starts out holding an empty string, so a Buffer of length 0 succeeds without its
      // data pointer being used.
      if (len > 0) copy->assign(static_cast<const char*>(data), len);
    } catch (...) {
      // Caught here and not passed on, because the reference below must still be released when
      // memory runs out.
      copy = std::unexpected(JsError::from_exception(
          std::current_exception(), fmt::format("Failed to copy the Buffer of {} bytes", len)));
    }
  }
  // The copy is the body's; the Buffer itself need not stay pinned.
  uint32_t count = 0;
  // Success and failure both come through here. The count goes from 1 to 0 and the reference is
  // then deleted; their statuses are ignored, as the result is already settled.
  napi_reference_unref(env, ref, &count);
  napi_delete_reference(env, ref);
  return copy;
}

}  // namespace tulv::napi
