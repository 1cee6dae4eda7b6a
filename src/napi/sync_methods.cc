/*
 * Serves two JavaScript calls that finish before they return, so errors surface as exceptions
 * rather than rejected promises. Control first passes through `begin_sync_call`, which reads the
 * arguments and proves what `this` is; argument conversion and the work come only after that.
 * Helpers hand errors back as `std::expected`, and the two callbacks turn them into a thrown
 * exception and return null at once.
 */
#include "napi/sync_methods.h"

#include <fmt/format.h>

#include <string>

#include "napi/arguments.h"
#include "napi/classes.h"
#include "napi/instance_method.h"
#include "napi/js_value.h"
#include "path/normalize.h"

namespace tulv::napi {

// `argv` must have room for `argc` values, and may be null when `argc` is 0. Surplus arguments are
// dropped by Node-API.
std::expected<TulvFileSystemNative*, JsError> begin_sync_call(napi_env env, napi_callback_info info,
                                                              std::size_t argc, napi_value* argv) {
  napi_value self = nullptr;
  std::size_t count = argc;
  if (napi_status s = napi_get_cb_info(env, info, &count, argv, &self, nullptr); s != napi_ok) {
    return std::unexpected(JsError::of(s, "Failed to initialize napi function call."));
  }
  const auto unwrap_error = [](napi_status status) {
    return std::unexpected(JsError::of(
        status, "Failed to unwrap exclusive reference of `TulvFileSystem` type from napi value"));
  };
  bool tagged = false;
  // The tag is checked before unwrapping because `napi_unwrap` succeeds on an object wrapped by
  // any class, and the cast at the end would then read foreign memory as a `TulvFileSystemNative`.
  if (napi_status s = napi_check_object_type_tag(env, self, &kFileSystemTag, &tagged);
      s != napi_ok) {
    return unwrap_error(s);
  }
  // The tag check itself succeeded here, so there is no failing status to pass on and one is
  // supplied.
  if (!tagged) return unwrap_error(napi_invalid_arg);
  void* native = nullptr;
  if (napi_status s = napi_unwrap(env, self, &native); s != napi_ok) return unwrap_error(s);
  if (native == nullptr) return unwrap_error(napi_invalid_arg);
  return static_cast<TulvFileSystemNative*>(native);
}

namespace {

// Text only: nothing is looked up, links are not followed, ".." at the root is ignored.
std::expected<std::string, JsError> resolve_path_text(const std::string& base,
                                                      const std::string& path) {
  const std::string joined = path::join_path(base, path);
  // The test is on the joined text, so the message shows the path that was about to be normalised
  // and not either argument alone.
  if (!joined.starts_with('/')) {
    return std::unexpected(path_error(
        path::PathError::invalid_argument(fmt::format("path must be absolute, got '{}'", joined))));
  }
  // A path that is absolute normalises leniently without failing, whatever its names hold.
  auto text = path::normalize_lenient(joined);
  if (!text) return std::unexpected(path_error(std::move(text.error())));
  return std::move(*text);
}

}  // namespace

napi_value resolve_path_method(napi_env env, napi_callback_info info) {
  napi_value argv[2] = {};
  auto native = begin_sync_call(env, info, 2, argv);
  if (!native) {
    throw_js_error(env, native.error());
    return nullptr;
  }
  auto base = string_arg(env, argv[0], "base");
  // Arguments are converted left to right, each failure returning at once: when both are bad, the
  // error thrown is the one for `base`.
  if (!base) {
    throw_js_error(env, base.error());
    return nullptr;
  }
  auto path = string_arg(env, argv[1], "path");
  if (!path) {
    throw_js_error(env, path.error());
    return nullptr;
  }
  auto resolved = resolve_path_text(*base, *path);
  if (!resolved) {
    throw_js_error(env, resolved.error());
    return nullptr;
  }
  napi_value out = make_string(env, *resolved);
  if (out == nullptr) {
    bool pending = false;
    // The failed creation may have left its own exception pending. It is cleared first, because
    // Node-API refuses to throw a new error while another is pending, and the caller would see the
    // wrong one.
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_value ignored = nullptr;
      napi_get_and_clear_last_exception(env, &ignored);
    }
    throw_js_error(
        env, JsError::generic(fmt::format(
                 "Failed to create a string of the resolved path of {} bytes", resolved->size())));
  }
  return out;
}

// The receiver is validated although the result does not depend on it, so a call on a foreign
// object throws instead of returning an array.
napi_value get_all_paths_method(napi_env env, napi_callback_info info) {
  auto native = begin_sync_call(env, info, 0, nullptr);
  if (!native) {
    throw_js_error(env, native.error());
    return nullptr;
  }
  napi_value array = nullptr;
  if (napi_status s = napi_create_array_with_length(env, 0, &array); s != napi_ok) {
    throw_js_error(env, JsError::of(s, "Failed to create napi Array"));
    return nullptr;
  }
  return array;
}

}  // namespace tulv::napi
