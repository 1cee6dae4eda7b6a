/*
 * Declares one entry point per file operation, all with the signature of `napi_callback`, so a
 * pointer to any of them can go into a property descriptor or be given to `guarded` as its
 * template argument. JavaScript's arguments and `this` are reached through `info`, not through C++
 * parameters, so a change in what a method accepts does not show in these declarations. The
 * returned value is what the JavaScript call evaluates to, unless an exception is pending.
 */
#pragma once

// The Node-API callbacks of the file methods of `TulvFileSystem` (`appendBytes` to
// `writeText`), each the method frame (method_frame.h) around its body. JavaScript thread only.

#include <node_api.h>

namespace tulv::napi {

napi_value append_bytes_method(napi_env env, napi_callback_info info);
napi_value append_text_method(napi_env env, napi_callback_info info);
napi_value chmod_method(napi_env env, napi_callback_info info);
napi_value cp_method(napi_env env, napi_callback_info info);
napi_value exists_method(napi_env env, napi_callback_info info);
napi_value link_method(napi_env env, napi_callback_info info);
napi_value lstat_method(napi_env env, napi_callback_info info);
napi_value mkdir_method(napi_env env, napi_callback_info info);
napi_value mv_method(napi_env env, napi_callback_info info);
napi_value read_bytes_method(napi_env env, napi_callback_info info);
napi_value read_text_method(napi_env env, napi_callback_info info);
napi_value readdir_method(napi_env env, napi_callback_info info);
napi_value readdir_with_file_types_method(napi_env env, napi_callback_info info);
napi_value readlink_method(napi_env env, napi_callback_info info);
napi_value realpath_method(napi_env env, napi_callback_info info);
napi_value rm_method(napi_env env, napi_callback_info info);
napi_value stat_method(napi_env env, napi_callback_info info);
napi_value symlink_method(napi_env env, napi_callback_info info);
napi_value utimes_method(napi_env env, napi_callback_info info);
napi_value write_bytes_method(napi_env env, napi_callback_info info);
napi_value write_text_method(napi_env env, napi_callback_info info);

}  // namespace tulv::napi
