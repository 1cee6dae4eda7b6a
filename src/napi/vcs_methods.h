#pragma once

// The version-control methods of `TulvFileSystem`: `newChange`, `editChange`, `currentChange`,
// `listChanges`, `createBookmark`, `moveBookmark` and `listBookmarks`. Each names a repository of
// the instance's organisation first. The checks of their options (the revision selector, the
// limit, a change id) settle the promise before the instance span is entered and before any
// request; the change and bookmark operations then run inside the span.
//
// Node-API callbacks: JavaScript thread.

#include <node_api.h>

namespace tulv::napi {

napi_value new_change_method(napi_env env, napi_callback_info info);
napi_value edit_change_method(napi_env env, napi_callback_info info);
napi_value current_change_method(napi_env env, napi_callback_info info);
napi_value list_changes_method(napi_env env, napi_callback_info info);
napi_value create_bookmark_method(napi_env env, napi_callback_info info);
napi_value move_bookmark_method(napi_env env, napi_callback_info info);
napi_value list_bookmarks_method(napi_env env, napi_callback_info info);

}  // namespace tulv::napi
