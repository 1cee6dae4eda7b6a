#include "napi/method_frame.h"

#include <fmt/format.h>

namespace tulv::napi {

std::expected<MethodCall, JsError> begin_call(napi_env env, napi_callback_info info,
                                              std::size_t argc, const napi_type_tag& tag,
                                              const char* class_name) {
  MethodCall call;
  napi_value self = nullptr;
  std::size_t count = argc;
  if (napi_status s = napi_get_cb_info(env, info, &count, call.argv.data(), &self, nullptr);
      s != napi_ok) {
    return std::unexpected(JsError::of(s, "Failed to initialize napi function call."));
  }
  if (self == nullptr) return std::unexpected(JsError::invalid_arg("referenced ptr is null"));
  if (napi_status s = napi_create_reference(env, self, 1, &call.this_ref); s != napi_ok) {
    return std::unexpected(JsError::of(s, "failed to create napi ref"));
  }
  const auto unwrap_error = [&](napi_status status) {
    release_this(env, call.this_ref);
    return std::unexpected(JsError::of(
        status, fmt::format("Failed to unwrap exclusive reference of `{}` type from napi value",
                            class_name)));
  };
  bool tagged = false;
  if (napi_status s = napi_check_object_type_tag(env, self, &tag, &tagged); s != napi_ok) {
    return unwrap_error(s);
  }
  // Another class's object, or a plain one: never read as this class's native object.
  if (!tagged) return unwrap_error(napi_invalid_arg);
  if (napi_status s = napi_unwrap(env, self, &call.native); s != napi_ok) return unwrap_error(s);
  if (call.native == nullptr) return unwrap_error(napi_invalid_arg);
  return call;
}

std::string location_text(const std::source_location& where) {
  return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

void release_this(napi_env env, napi_ref this_ref) {
  std::uint32_t count = 0;
  napi_reference_unref(env, this_ref, &count);
  napi_delete_reference(env, this_ref);
}

const char* fault_text(std::exception_ptr fault) noexcept {
  try {
    std::rethrow_exception(std::move(fault));
  } catch (const FixedTextFault& f) {
    try {
      util::report_panic(f.what(), location_text(f.where()));
    } catch (...) {
      // The rejection matters more than the report.
    }
    return f.what();
  } catch (...) {
    try {
      util::report_panic(util::ThreadPool::describe_exception(std::current_exception()),
                         util::kUnknownLocation);
    } catch (...) {
    }
    return kPanicText;
  }
}

void reject_deferred(napi_env env, napi_deferred deferred, const JsError& error,
                     napi_value cause) noexcept {
  napi_value reason = nullptr;
  try {
    reason = rejection_value(env, error);
  } catch (...) {
    napi_get_undefined(env, &reason);
  }
  if (cause != nullptr) {
    bool is_error = false;
    if (napi_is_error(env, reason, &is_error) == napi_ok && is_error) {
      const napi_property_descriptor cause_property{
          "cause",
          nullptr,
          nullptr,
          nullptr,
          nullptr,
          cause,
          static_cast<napi_property_attributes>(napi_writable | napi_configurable),
          nullptr};
      napi_define_properties(env, reason, 1, &cause_property);
    }
  }
  // Whatever failed above is not this rejection's to report.
  take_pending_exception(env);
  napi_reject_deferred(env, deferred, reason);
}

void run_completion_hook(napi_env env, napi_ref this_ref) {
  std::uint32_t count = 0;
  if (napi_reference_unref(env, this_ref, &count) != napi_ok ||
      napi_delete_reference(env, this_ref) != napi_ok) {
    napi_fatal_error("tulvfs", NAPI_AUTO_LENGTH, "failed to delete napi ref", NAPI_AUTO_LENGTH);
  }
}

}  // namespace tulv::napi
