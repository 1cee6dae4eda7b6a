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

napi_value make_js_error(napi_env env, const JsError& error) {
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value out = nullptr;
  if (napi_create_string_utf8(env, error.code.data(), error.code.size(), &code) != napi_ok ||
      napi_create_string_utf8(env, error.message.data(), error.message.size(), &message) !=
          napi_ok ||
      napi_create_error(env, code, message, &out) != napi_ok) {
    return nullptr;
  }
  return out;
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
