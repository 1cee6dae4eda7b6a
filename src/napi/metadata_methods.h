#pragma once

// The metadata methods of `TulvFileSystem`: `getMetadata`, `setMetadata` and `clearMetadata`,
// named text values kept by the service as extended attributes of a repository path. Each
// resolves its path with symbolic links followed and acts on the target. The names "org" and
// "repo" are reserved: reads report them, writes are refused before the path is looked at.
//
// Node-API callbacks: JavaScript thread.

#include <node_api.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "napi/js_error.h"

namespace tulv::napi {

// The metadata entries of `setMetadata`, in the order the object lists its property names;
// a `null` value gives the name without a value, an `undefined` one leaves the name out.
using MetadataEntries = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The object's enumerable string-keyed properties. A value that is not a string (nor `null` or
// `undefined`) is refused as a string argument is.
std::expected<MetadataEntries, JsError> metadata_entries_arg(napi_env env, napi_value value);

napi_value get_metadata_method(napi_env env, napi_callback_info info);
napi_value set_metadata_method(napi_env env, napi_callback_info info);
napi_value clear_metadata_method(napi_env env, napi_callback_info info);

}  // namespace tulv::napi
