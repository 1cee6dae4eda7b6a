#pragma once

// The results of the asynchronous methods and their JavaScript forms. A body fills one of the
// result types below on a worker thread; on the JavaScript thread `to_js` turns it into the value
// the promise resolves with. A failed Node-API call during the conversion is the conversion's
// error, named after the step that failed, with that call's status as `code`.
//
// The result types are plain values, safe to move between threads; `to_js` runs on the
// JavaScript thread only.

#include <node_api.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "napi/file_stats.h"
#include "napi/js_error.h"

namespace tulv::napi {

// An element of `readdirWithFileTypes`: kind 0 file, 1 directory, 2 symbolic link.
struct DirEntryResult {
  std::string name;
  std::uint8_t kind = 0;
};

// `readdir`: the names in listing order. The array is made in one pass, not element by element
// (see `to_js`). Where the listing is read, its names are joined by '/' (`joined_names`, which no
// name from a listing holds), so that the JavaScript thread only makes the strings: then `joined`
// holds them and `names` is empty; `names` holds a list that is empty or has a name holding '/'.
struct DirNames {
  std::vector<std::string> names;
  std::optional<std::string> joined;
};

// `readdirWithFileTypes`: the entries in listing order, made into their array by one call (see
// `to_js`). The names are joined and the kinds written where the listing is read, as for
// `DirNames`; `entries` holds what could not be joined.
struct DirEntries {
  std::vector<DirEntryResult> entries;
  std::optional<std::string> joined;
  std::string kinds;  // one digit an entry, with `joined`
};

struct ChangeInfo {
  std::string change_id;   // 32 letters "k" to "z"
  std::string commit_oid;  // 40 lower-case hexadecimal digits
};

// `changeOid` holds a change id in its 32-letter form, whatever its name says.
struct ChangeOidResult {
  std::string change_oid;
};

struct WatchEventResult {
  std::string path;
  bool recursive = false;
};

// `readBytes`: resolves with a Buffer over this memory (not a JavaScript string), or, for the
// first `shared_size` bytes of a buffer shared with a cache (`shared`), with a copy of them made
// straight into the Buffer: JavaScript may write into a Buffer, never into the cache.
struct Bytes {
  std::string data;
  std::shared_ptr<const std::string> shared;
  std::size_t shared_size = 0;
};

using Nothing = std::monostate;
using MetadataMap = std::unordered_map<std::string, std::string>;

std::expected<napi_value, JsError> to_js(napi_env env, Nothing);
std::expected<napi_value, JsError> to_js(napi_env env, bool value);
std::expected<napi_value, JsError> to_js(napi_env env, std::string&& text);
std::expected<napi_value, JsError> to_js(napi_env env, Bytes&& bytes);
std::expected<napi_value, JsError> to_js(napi_env env, FileStats&& stats);
std::expected<napi_value, JsError> to_js(napi_env env, DirEntryResult&& entry);
// The names joined by '/' made into one string and cut by the engine's own `split`: one string
// and one call instead of a string and an element store per name; a listing read again is a copy
// of the array kept for it (`NameArrays`). A name holding '/' (none comes from a listing) makes
// the array element by element.
std::expected<napi_value, JsError> to_js(napi_env env, DirNames&& names);
// The array of names made as for `DirNames` (a listing read again, by either method, copies the
// kept array: no string is made) and the kinds as one string of digits, made into the entries by
// one call of a function made at registration (`RecordMakers::dir_entries`), whose loop replaces
// each name, in place, by its entry's object literal: no Node-API call per entry. Element by
// element through `to_js(DirEntryResult)` when a name holds '/' or the function could not be made.
std::expected<napi_value, JsError> to_js(napi_env env, DirEntries&& entries);
std::expected<napi_value, JsError> to_js(napi_env env, ChangeInfo&& info);
std::expected<napi_value, JsError> to_js(napi_env env, ChangeOidResult&& result);
std::expected<napi_value, JsError> to_js(napi_env env, WatchEventResult&& event);
std::expected<napi_value, JsError> to_js(napi_env env, std::optional<WatchEventResult>&& event);
std::expected<napi_value, JsError> to_js(napi_env env, MetadataMap&& map);

// An array with the items converted in order; the first failure ends it.
template <class T>
std::expected<napi_value, JsError> to_js(napi_env env, std::vector<T>&& items);

// `String.prototype.split` as it is now, kept for `to_js(DirNames)`: taken when the module
// registers, so that a program replacing it later changes no listing.
std::expected<napi_ref, JsError> keep_string_split(napi_env env);

struct RecordMakers;
// The environment's record makers (classes.h); null members where a function could not be made.
RecordMakers keep_record_makers(napi_env env);

// The value a promise is rejected with for `error`: an `Error` with `message` and `code`.
napi_value rejection_value(napi_env env, const JsError& error);

// --- Implementation of the template.

std::expected<napi_value, JsError> new_array(napi_env env, std::size_t length);
std::expected<void, JsError> set_element(napi_env env, napi_value array, std::uint32_t index,
                                         napi_value value);

template <class T>
std::expected<napi_value, JsError> to_js(napi_env env, std::vector<T>&& items) {
  auto array = new_array(env, items.size());
  if (!array) return array;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto item = to_js(env, std::move(items[i]));
    if (!item) return item;
    auto set = set_element(env, *array, static_cast<std::uint32_t>(i), *item);
    if (!set) return std::unexpected(set.error());
  }
  return array;
}

}  // namespace tulv::napi
