#pragma once

// The two JavaScript classes of the module and what each environment keeps of them: the class
// constructors (to make watchers from native code) and the type tags by which wrapped objects
// are recognised, so that a watcher is never read as a `TulvFileSystem` or the reverse.
//
// JavaScript thread only.

#include <node_api.h>

#include <array>
#include <expected>
#include <memory>

#include "napi/js_error.h"
#include "napi/name_arrays.h"
#include "napi/text_strings.h"

namespace tulv::napi {

class CompletionChannel;

inline constexpr napi_type_tag kFileSystemTag = {0x7d1c4e0a93b25f61ULL, 0xa4f08e2d6c1b3957ULL};
inline constexpr napi_type_tag kWatcherTag = {0x2b9e5f7c04d8a163ULL, 0x58c3a17e9f0b6d24ULL};

// Functions made once per environment that return `FileStats` and `DirEntry` objects from their
// values. An object literal is built from V8's boilerplate, several times faster than defining
// each property from C++; the object is the same plain object with the same properties in the
// same order.
struct RecordMakers {
  napi_ref file_stats = nullptr;
  napi_ref dir_entry = nullptr;
  // Every entry of a listing at once, from its joined names and its kinds (see results.h).
  napi_ref dir_entries = nullptr;
};

// The object a method of the class of `tag` last ran on, and the native object found behind
// it: checking the tag and unwrapping read two private properties of the object, and an awaited
// chain of calls on one instance pays that once, not once a call (see `begin_call`). The
// reference is weak: it keeps no instance alive, and reads as nothing once it was collected.
struct CheckedThis {
  napi_type_tag tag{};
  napi_ref self = nullptr;
  void* native = nullptr;
};

// Per environment, as the environment's instance data.
struct EnvData {
  // One for each class whose methods ran.
  std::array<CheckedThis, 2> checked_this;
  napi_ref file_system_class = nullptr;
  napi_ref watcher_class = nullptr;
  // Set while the binding itself constructs a watcher; JavaScript's `new` finds it false.
  bool making_watcher = false;
  // `String.prototype.split` as it was when the module registered (see results.h).
  napi_ref string_split = nullptr;
  // Functions building the plain objects of the most frequent results (see results.h).
  RecordMakers record_makers;
  // The arrays of the listings read again (see name_arrays.h).
  NameArrays name_arrays;
  // The strings of the texts resolved last (see text_strings.h).
  TextStrings text_strings;
  // The way back of every call made in this environment, made at its first call.
  std::shared_ptr<CompletionChannel> completions;
};

// Defines `TulvFileSystem` (the constructor and 34 methods, in byte order of their names) and
// `TulvFileSystemWatcher` (`close`, `next`) on `exports` and keeps their constructors as the
// environment's instance data.
std::expected<void, JsError> define_classes(napi_env env, napi_value exports);

// A new `TulvFileSystemWatcher` object, tagged, for the binding to wrap its state in.
std::expected<napi_value, JsError> new_watcher_object(napi_env env);

// The native object wrapped in `value` when `value` carries `tag`.
std::expected<void*, JsError> unwrap_tagged(napi_env env, napi_value value,
                                            const napi_type_tag& tag, const char* class_name);

}  // namespace tulv::napi
