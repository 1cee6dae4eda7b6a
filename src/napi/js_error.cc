#include "napi/js_error.h"

#include <fmt/format.h>

#include <new>

namespace tulv::napi {

JsError JsError::of(napi_status status, std::string message) {
  return {status_name(status), std::move(message)};
}

JsError JsError::from_exception(std::exception_ptr e, std::string_view what) {
  std::string reason;
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::bad_alloc&) {
    reason = "out of memory";
  } catch (const std::exception& caught) {
    reason = caught.what();
  } catch (...) {
    reason = "unknown exception";
  }
  return generic(fmt::format("{}: {}", what, reason));
}

JsError&& JsError::on(std::string_view type, std::string_view field) && {
  message += fmt::format(" on {}.{}", type, field);
  return std::move(*this);
}

const char* status_name(napi_status status) {
  switch (status) {
    case napi_ok:
      return "Ok";
    case napi_invalid_arg:
      return "InvalidArg";
    case napi_object_expected:
      return "ObjectExpected";
    case napi_string_expected:
      return "StringExpected";
    case napi_name_expected:
      return "NameExpected";
    case napi_function_expected:
      return "FunctionExpected";
    case napi_number_expected:
      return "NumberExpected";
    case napi_boolean_expected:
      return "BooleanExpected";
    case napi_array_expected:
      return "ArrayExpected";
    case napi_generic_failure:
      return "GenericFailure";
    case napi_pending_exception:
      return "PendingException";
    case napi_cancelled:
      return "Cancelled";
    case napi_escape_called_twice:
      return "EscapeCalledTwice";
    case napi_handle_scope_mismatch:
      return "HandleScopeMismatch";
    case napi_callback_scope_mismatch:
      return "CallbackScopeMismatch";
    case napi_queue_full:
      return "QueueFull";
    case napi_closing:
      return "Closing";
    case napi_bigint_expected:
      return "BigintExpected";
    case napi_date_expected:
      return "DateExpected";
    case napi_arraybuffer_expected:
      return "ArrayBufferExpected";
    case napi_detachable_arraybuffer_expected:
      return "DetachableArraybufferExpected";
    case napi_would_deadlock:
      return "WouldDeadlock";
    case napi_no_external_buffers_allowed:
      return "NoExternalBuffersAllowed";
    default:
      return "Unknown";
  }
}

namespace {

// A message kept whole up to this many bytes when the whole one cannot become a string.
constexpr std::size_t kCutMessageBytes = 4096;

// Makes a JavaScript string of `text`; a failure (a text too long for the engine) leaves no
// exception behind.
napi_value try_string(napi_env env, std::string_view text) {
  napi_value out = nullptr;
  if (napi_create_string_utf8(env, text.data(), text.size(), &out) == napi_ok) return out;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
  }
  return nullptr;
}

// The first `limit` bytes of `text`, not splitting a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string cut_message(std::string_view message) {
  return fmt::format("{}… (message cut from {} bytes)", utf8_prefix(message, kCutMessageBytes),
                     message.size());
}

napi_value make_js_error(napi_env env, const JsError& error) {
  napi_value code = try_string(env, error.code);
  // A message too long for a string is cut, so that the error is still made and a promise it
  // rejects still settles.
  napi_value message = try_string(env, error.message);
  if (message == nullptr) message = try_string(env, cut_message(error.message));
  if (message == nullptr) message = try_string(env, "the error's message could not be made");
  napi_value out = nullptr;
  if (code == nullptr || message == nullptr ||
      napi_create_error(env, nullptr, message, &out) != napi_ok) {
    return nullptr;
  }
  // Defined, where napi_create_error would assign it: a setter for "code" that the page put on
  // Object.prototype must neither run nor keep the error from being made.
  const napi_property_descriptor code_property{
      "code",
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      code,
      static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable),
      nullptr};
  if (napi_define_properties(env, out, 1, &code_property) != napi_ok) return nullptr;
  return out;
}

napi_value take_pending_exception(napi_env env) {
  bool pending = false;
  napi_value exception = nullptr;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending ||
      napi_get_and_clear_last_exception(env, &exception) != napi_ok) {
    return nullptr;
  }
  return exception;
}

void throw_js_error(napi_env env, const JsError& error) {
  // A failed call that left a JavaScript exception behind: that exception is what propagates.
  if (error.code == status_name(napi_pending_exception)) return;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || pending) return;
  if (napi_value e = make_js_error(env, error)) {
    napi_throw(env, e);
  } else {
    napi_throw_error(env, error.code.c_str(), error.message.c_str());
  }
}

}  // namespace tulv::napi
