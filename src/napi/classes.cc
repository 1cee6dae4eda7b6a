/*
 * Defines the two JavaScript classes and keeps each environment's shared native data.
 * define_classes installs an EnvData as instance data first, since watcher_constructor and
 * new_watcher_object look it up there, then stores into it the references it creates;
 * delete_env_data releases them with the environment. A watcher is constructed through
 * new_watcher_object, which raises a flag that watcher_constructor demands and then tags the
 * object. unwrap_tagged checks such a tag before it hands out the native pointer.
 */
#include "napi/classes.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "napi/file_methods.h"
#include "napi/metadata_methods.h"
#include "napi/results.h"
#include "napi/sync_methods.h"
#include "napi/tulv_file_system.h"
#include "napi/vcs_methods.h"
#include "napi/watcher_class.h"

namespace tulv::napi {

namespace {

// The attributes a plain assignment would give; the Node-API default would leave the methods
// read-only and hidden from enumeration.
constexpr auto kAttributes =
    static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);

// The name needs static storage: prototype_methods also passes its pointer on as the callback's
// data, which must last as long as the function.
struct Method {
  const char* name;
  napi_callback callback;
};

// In ascending byte order of the names; "constructor" is the class constructor. Every callback
// is one exception boundary.
constexpr std::array<Method, 35> kFileSystemTable = {{
    {"appendBytes", guarded<append_bytes_method>},
    {"appendText", guarded<append_text_method>},
    {"chmod", guarded<chmod_method>},
    {"clearMetadata", guarded<clear_metadata_method>},
    {"constructor", guarded<file_system_constructor>},
    {"cp", guarded<cp_method>},
    {"createBookmark", guarded<create_bookmark_method>},
    {"currentChange", guarded<current_change_method>},
    {"editChange", guarded<edit_change_method>},
    {"exists", guarded<exists_method>},
    {"getAllPaths", guarded<get_all_paths_method>},
    {"getMetadata", guarded<get_metadata_method>},
    {"link", guarded<link_method>},
    {"listBookmarks", guarded<list_bookmarks_method>},
    {"listChanges", guarded<list_changes_method>},
    {"lstat", guarded<lstat_method>},
    {"mkdir", guarded<mkdir_method>},
    {"moveBookmark", guarded<move_bookmark_method>},
    {"mv", guarded<mv_method>},
    {"newChange", guarded<new_change_method>},
    {"readBytes", guarded<read_bytes_method>},
    {"readText", guarded<read_text_method>},
    {"readdir", guarded<readdir_method>},
    {"readdirWithFileTypes", guarded<readdir_with_file_types_method>},
    {"readlink", guarded<readlink_method>},
    {"realpath", guarded<realpath_method>},
    {"resolvePath", guarded<resolve_path_method>},
    {"rm", guarded<rm_method>},
    {"setMetadata", guarded<set_metadata_method>},
    {"stat", guarded<stat_method>},
    {"symlink", guarded<symlink_method>},
    {"utimes", guarded<utimes_method>},
    {"watch", guarded<watch_method>},
    {"writeBytes", guarded<write_bytes_method>},
    {"writeText", guarded<write_text_method>},
}};

// No constructor entry: define_classes passes the watcher's constructor on its own.
constexpr std::array<Method, 2> kWatcherTable = {{
    {"close", guarded<watcher_close_method>},
    {"next", guarded<watcher_next_method>},
}};

// Null when the lookup fails or no data was set, so callers test the result before use.
EnvData* env_data(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok) return nullptr;
  return static_cast<EnvData*>(data);
}

// Runs as the environment's finalizer, also after define_classes stopped halfway, so each
// reference is tested before it is deleted. The references go before the struct that holds their
// handles.
void delete_env_data(napi_env env, void* data, void* /*hint*/) {
  auto* d = static_cast<EnvData*>(data);
  for (const CheckedThis& checked : d->checked_this) {
    if (checked.self) napi_delete_reference(env, checked.self);
  }
  if (d->file_system_class) napi_delete_reference(env, d->file_system_class);
  if (d->watcher_class) napi_delete_reference(env, d->watcher_class);
  if (d->string_split) napi_delete_reference(env, d->string_split);
  if (d->record_makers.file_stats) napi_delete_reference(env, d->record_makers.file_stats);
  if (d->record_makers.dir_entry) napi_delete_reference(env, d->record_makers.dir_entry);
  if (d->record_makers.dir_entries) napi_delete_reference(env, d->record_makers.dir_entries);
  d->name_arrays.clear(env);
  d->text_strings.clear(env);
  delete d;
}

napi_value watcher_constructor(napi_env env, napi_callback_info info) {
  napi_value self = nullptr;
  napi_get_cb_info(env, info, nullptr, nullptr, &self, nullptr);
  EnvData* d = env_data(env);
  // A script's own `new` finds the flag down and throws; the call inside new_watcher_object finds
  // it up.
  if (d == nullptr || !d->making_watcher) {
    throw_js_error(env, JsError::generic("Class contains no `constructor`, can not new it!"));
    return nullptr;
  }
  return self;
}

template <std::size_t N>
std::vector<napi_property_descriptor> prototype_methods(const std::array<Method, N>& table) {
  std::vector<napi_property_descriptor> out;
  for (const Method& m : table) {
    // Defining this entry would replace the prototype's link to its class, so the 35 entries of
    // the file system table give 34 methods.
    if (std::string_view(m.name) == "constructor") continue;
    out.push_back({m.name, nullptr, m.callback, nullptr, nullptr, nullptr, kAttributes,
                   const_cast<char*>(m.name)});
  }
  return out;
}

// Returns a strong reference that the caller owns. A failing step returns the engine's status with
// a message; a class already exported by then stays on `exports`.
std::expected<napi_ref, JsError> define_one(napi_env env, napi_value exports, const char* name,
                                            napi_callback constructor,
                                            const std::vector<napi_property_descriptor>& props) {
  napi_value cls = nullptr;
  napi_status s =
      napi_define_class(env, name, NAPI_AUTO_LENGTH, constructor, nullptr, 0, nullptr, &cls);
  if (s != napi_ok)
    return std::unexpected(JsError::of(s, fmt::format("Failed to define class `{}`", name)));
  // The methods go on the prototype as plain functions rather than through the class
  // definition, which would give them a receiver check of the engine's own: a call with another
  // object as `this` must reach the method's unwrap and fail there with its own error.
  napi_value prototype = nullptr;
  s = napi_get_named_property(env, cls, "prototype", &prototype);
  if (s == napi_ok) s = napi_define_properties(env, prototype, props.size(), props.data());
  if (s != napi_ok)
    return std::unexpected(JsError::of(s, fmt::format("Failed to define class `{}`", name)));
  s = napi_set_named_property(env, exports, name, cls);
  if (s != napi_ok)
    return std::unexpected(JsError::of(s, fmt::format("Failed to export class `{}`", name)));
  napi_ref ref = nullptr;
  // A count of 1 keeps the class alive even if a script deletes it from the exports.
  s = napi_create_reference(env, cls, 1, &ref);
  if (s != napi_ok) {
    return std::unexpected(JsError::of(s, fmt::format("Failed to keep class `{}`", name)));
  }
  return ref;
}

}  // namespace

std::expected<void, JsError> define_classes(napi_env env, napi_value exports) {
  auto* data = new EnvData();
  napi_status s = napi_set_instance_data(env, data, delete_env_data, nullptr);
  // Until the call above succeeds the struct is still owned here. Afterwards the environment owns
  // it, so the later error returns must not delete it.
  if (s != napi_ok) {
    delete data;
    return std::unexpected(JsError::of(s, "Failed to set the environment's data"));
  }
  auto fs = define_one(env, exports, "TulvFileSystem", file_system_constructor,
                       prototype_methods(kFileSystemTable));
  if (!fs) return std::unexpected(fs.error());
  // Stored at once, so that a later failure leaves it to the finalizer.
  data->file_system_class = *fs;
  auto watcher = define_one(env, exports, "TulvFileSystemWatcher", guarded<watcher_constructor>,
                            prototype_methods(kWatcherTable));
  if (!watcher) return std::unexpected(watcher.error());
  data->watcher_class = *watcher;
  auto split = keep_string_split(env);
  if (!split) return std::unexpected(split.error());
  data->string_split = *split;
  // Without them results are built property by property, as before.
  data->record_makers = keep_record_makers(env);
  data->name_arrays.init(env);
  data->text_strings.init(env);
  return {};
}

std::expected<napi_value, JsError> new_watcher_object(napi_env env) {
  EnvData* d = env_data(env);
  napi_value cls = nullptr;
  if (d == nullptr || napi_get_reference_value(env, d->watcher_class, &cls) != napi_ok ||
      cls == nullptr) {
    return std::unexpected(JsError::generic("the watcher class is not registered"));
  }
  // The flag is up only during the construction and comes down before the status is examined, so a
  // failed construction cannot leave scripts able to create watchers.
  d->making_watcher = true;
  napi_value obj = nullptr;
  napi_status s = napi_new_instance(env, cls, 0, nullptr, &obj);
  d->making_watcher = false;
  if (s != napi_ok)
    return std::unexpected(JsError::of(s, "Failed to construct TulvFileSystemWatcher"));
  // No native object is attached here: until one is wrapped, unwrap_tagged accepts the tag but
  // reports that the object holds nothing.
  s = napi_type_tag_object(env, obj, &kWatcherTag);
  if (s != napi_ok) return std::unexpected(JsError::of(s, "Failed to tag TulvFileSystemWatcher"));
  return obj;
}

// The tag comes first because napi_unwrap yields an untyped pointer: an object wrapped for another
// class would pass it and be cast to the wrong type. A value that is no object fails the check by
// its status and gets the same error.
std::expected<void*, JsError> unwrap_tagged(napi_env env, napi_value value,
                                            const napi_type_tag& tag, const char* class_name) {
  bool tagged = false;
  napi_status s = napi_check_object_type_tag(env, value, &tag, &tagged);
  if (s != napi_ok || !tagged) {
    return std::unexpected(JsError::invalid_arg(fmt::format("the object is not a {}", class_name)));
  }
  void* native = nullptr;
  s = napi_unwrap(env, value, &native);
  if (s != napi_ok || native == nullptr) {
    // A successful unwrap of a null pointer leaves the status at napi_ok, which cannot describe an
    // error, so napi_invalid_arg takes its place.
    return std::unexpected(JsError::of(s == napi_ok ? napi_invalid_arg : s,
                                       fmt::format("the {} holds no native object", class_name)));
  }
  return native;
}

}  // namespace tulv::napi
