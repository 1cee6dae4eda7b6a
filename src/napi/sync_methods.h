#pragma once

// The synchronous methods of `TulvFileSystem`: `resolvePath`, `getAllPaths` and `watch` (the
// last in watcher_class.h). They run wholly on the JavaScript thread, take no reference to
// `this`, start no task and throw every failure.

#include <node_api.h>

#include <cstddef>
#include <expected>

#include "napi/js_error.h"
#include "napi/tulv_file_system.h"

namespace tulv::napi {

// The start they share: `argc` arguments into `argv` (missing ones read as `undefined`) and the
// native object behind `this`, which must be a `TulvFileSystem`.
std::expected<TulvFileSystemNative*, JsError> begin_sync_call(napi_env env, napi_callback_info info,
                                                              std::size_t argc, napi_value* argv);

napi_value resolve_path_method(napi_env env, napi_callback_info info);
napi_value get_all_paths_method(napi_env env, napi_callback_info info);

}  // namespace tulv::napi
