#include "napi/method_frame.h"

#include <fmt/format.h>

#include "napi/classes.h"

namespace tulv::napi {

namespace {

bool same_tag(const napi_type_tag& a, const napi_type_tag& b) {
  return a.lower == b.lower && a.upper == b.upper;
}

// The environment's record of the object last checked for `tag`, or none.
CheckedThis* checked_this(napi_env env, const napi_type_tag& tag) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok || data == nullptr) return nullptr;
  auto& slots = static_cast<EnvData*>(data)->checked_this;
  for (CheckedThis& slot : slots) {
    if (slot.self != nullptr && same_tag(slot.tag, tag)) return &slot;
  }
  for (CheckedThis& slot : slots) {
    if (slot.self == nullptr) return &slot;
  }
  return &slots.back();
}

// The native object of `self` when `self` is the object last checked for its tag. An object's
// native object is set once, before its constructor returns, and lives as long as the object.
void* native_of_checked(napi_env env, const CheckedThis& checked, napi_value self) {
  if (checked.self == nullptr) return nullptr;
  napi_value last = nullptr;
  bool same = false;
  if (napi_get_reference_value(env, checked.self, &last) != napi_ok || last == nullptr ||
      napi_strict_equals(env, self, last, &same) != napi_ok || !same) {
    return nullptr;
  }
  return checked.native;
}

// Remembers `self` as the object last checked for `tag`; without a record, the next call checks
// again, which is all a failure here costs.
void remember_checked(napi_env env, CheckedThis& checked, const napi_type_tag& tag, napi_value self,
                      void* native) {
  if (checked.self != nullptr) napi_delete_reference(env, checked.self);
  checked = CheckedThis{};
  napi_ref weak = nullptr;
  if (napi_create_reference(env, self, 0, &weak) != napi_ok) return;
  checked = CheckedThis{tag, weak, native};
}

}  // namespace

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
  CheckedThis* checked = checked_this(env, tag);
  if (checked != nullptr) {
    call.native = native_of_checked(env, *checked, self);
    if (call.native != nullptr) return call;
  }
  bool tagged = false;
  if (napi_status s = napi_check_object_type_tag(env, self, &tag, &tagged); s != napi_ok) {
    return unwrap_error(s);
  }
  // Another class's object, or a plain one: never read as this class's native object.
  if (!tagged) return unwrap_error(napi_invalid_arg);
  if (napi_status s = napi_unwrap(env, self, &call.native); s != napi_ok) return unwrap_error(s);
  if (call.native == nullptr) return unwrap_error(napi_invalid_arg);
  if (checked != nullptr) remember_checked(env, *checked, tag, self, call.native);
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
