#include "napi/results.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "napi/classes.h"

namespace tulv::napi {

namespace {

constexpr auto kDataAttributes =
    static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);

std::expected<napi_value, JsError> js_string(napi_env env, std::string_view text) {
  napi_value out = nullptr;
  napi_status s = napi_create_string_utf8(env, text.data(), text.size(), &out);
  if (s != napi_ok) return std::unexpected(JsError::of(s, "Failed to create napi string"));
  return out;
}

std::expected<napi_value, JsError> js_bool(napi_env env, bool value) {
  napi_value out = nullptr;
  napi_status s = napi_get_boolean(env, value, &out);
  if (s != napi_ok) return std::unexpected(JsError::of(s, "Failed to create napi boolean"));
  return out;
}

std::expected<napi_value, JsError> js_uint32(napi_env env, std::uint32_t value) {
  napi_value out = nullptr;
  napi_status s = napi_create_uint32(env, value, &out);
  if (s != napi_ok) return std::unexpected(JsError::of(s, "Failed to create napi uint32 number"));
  return out;
}

std::expected<napi_value, JsError> js_double(napi_env env, double value) {
  napi_value out = nullptr;
  napi_status s = napi_create_double(env, value, &out);
  if (s != napi_ok) return std::unexpected(JsError::of(s, "Failed to create napi double number"));
  return out;
}

struct Property {
  const char* name;
  std::expected<napi_value, JsError> value;
};

// Every value is converted before the object exists; then one call defines all properties.
template <std::size_t N>
std::expected<napi_value, JsError> record(napi_env env, std::array<Property, N>&& properties) {
  std::array<napi_property_descriptor, N> descriptors{};
  for (std::size_t i = 0; i < N; ++i) {
    if (!properties[i].value) return std::unexpected(properties[i].value.error());
    descriptors[i] = {properties[i].name,   nullptr,         nullptr, nullptr, nullptr,
                      *properties[i].value, kDataAttributes, nullptr};
  }
  napi_value object = nullptr;
  napi_status s = napi_create_object(env, &object);
  if (s != napi_ok) return std::unexpected(JsError::of(s, "Failed to create object"));
  s = napi_define_properties(env, object, N, descriptors.data());
  if (s != napi_ok) return std::unexpected(JsError::of(s, "Failed to define properties"));
  return object;
}

void free_bytes(napi_env /*env*/, void* /*data*/, void* hint) {
  delete static_cast<std::string*>(hint);
}

}  // namespace

std::expected<napi_value, JsError> to_js(napi_env env, Nothing) {
  napi_value out = nullptr;
  napi_status s = napi_get_undefined(env, &out);
  if (s != napi_ok) return std::unexpected(JsError::of(s, "Failed to create napi undefined value"));
  return out;
}

std::expected<napi_value, JsError> to_js(napi_env env, bool value) { return js_bool(env, value); }

namespace {

// From this size on a text is not made by `napi_create_string_utf8`, which takes many times as
// long as node:fs on a large text, all of it on the JavaScript thread: plain ASCII becomes an
// external string over its own bytes, with no copy; other text is decoded as node:fs decodes a
// file it reads, the bytes handed to a Buffer as they are, then the Buffer's own UTF-8 decoding.
constexpr std::size_t kDecodedByBuffer = 1 << 20;

// Node's external Latin-1 strings (a string over our own memory, made without a copy), looked up
// where the running Node has them: its declaration is experimental, so the addon does not link
// against it.
using ExternalLatin1 = napi_status (*)(napi_env, char*, std::size_t, napi_finalize, void*,
                                       napi_value*, bool*);

ExternalLatin1 external_latin1() {
  static const ExternalLatin1 found = reinterpret_cast<ExternalLatin1>(
      dlsym(RTLD_DEFAULT, "node_api_create_external_string_latin1"));
  return found;
}

bool all_ascii(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if ((word & 0x8080808080808080ull) != 0) return false;
  }
  for (; n > 0; ++p, --n) {
    if ((static_cast<unsigned char>(*p) & 0x80) != 0) return false;
  }
  return true;
}

// A large ASCII text as an external string over its own bytes (ASCII is Latin-1 too), or none.
std::optional<napi_value> external_ascii(napi_env env, std::string& text) {
  ExternalLatin1 make = external_latin1();
  if (make == nullptr || !all_ascii(text)) return std::nullopt;
  auto* owned = new std::string(std::move(text));
  napi_value out = nullptr;
  bool copied = false;
  // When V8 copies instead, the finaliser has freed `owned` already.
  if (make(env, owned->data(), owned->size(), free_bytes, owned, &out, &copied) == napi_ok) {
    return out;
  }
  text = std::move(*owned);
  delete owned;
  return std::nullopt;
}

// `text` as a string through a Buffer, or none when this environment has no external Buffers
// (or its `toString` is not a function): the caller makes the string itself.
std::optional<std::expected<napi_value, JsError>> string_through_buffer(napi_env env,
                                                                        std::string& text) {
  auto* owned = new std::string(std::move(text));
  napi_value buffer = nullptr;
  napi_status s =
      napi_create_external_buffer(env, owned->size(), owned->data(), free_bytes, owned, &buffer);
  if (s != napi_ok) {
    text = std::move(*owned);
    delete owned;
    if (s == napi_no_external_buffers_allowed) return std::nullopt;
    return std::unexpected(JsError::of(s, "Failed to create napi buffer"));
  }
  napi_value to_string = nullptr;
  napi_valuetype type = napi_undefined;
  if (napi_get_named_property(env, buffer, "toString", &to_string) != napi_ok ||
      napi_typeof(env, to_string, &type) != napi_ok || type != napi_function) {
    // The Buffer owns the bytes now: make the string from its memory.
    napi_value out = nullptr;
    s = napi_create_string_utf8(env, owned->data(), owned->size(), &out);
    if (s != napi_ok) return std::unexpected(JsError::of(s, "Failed to create napi string"));
    return out;
  }
  napi_value out = nullptr;
  s = napi_call_function(env, buffer, to_string, 0, nullptr, &out);
  if (s != napi_ok) return std::unexpected(JsError::of(s, "Failed to decode the text"));
  return out;
}

}  // namespace

std::expected<napi_value, JsError> to_js(napi_env env, std::string&& text) {
  if (text.size() >= kDecodedByBuffer) {
    if (auto external = external_ascii(env, text)) return *external;
    if (auto decoded = string_through_buffer(env, text)) return std::move(*decoded);
  }
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok || data == nullptr) return js_string(env, text);
  TextStrings& kept = static_cast<EnvData*>(data)->text_strings;
  if (napi_value same = kept.find(env, text)) return same;
  auto made = js_string(env, text);
  if (made) kept.made(env, text, *made);
  return made;
}

std::expected<napi_value, JsError> to_js(napi_env env, Bytes&& bytes) {
  napi_value out = nullptr;
  if (bytes.shared) {
    void* ignored = nullptr;
    const std::size_t n = std::min(bytes.shared_size, bytes.shared->size());
    napi_status s = napi_create_buffer_copy(env, n, bytes.shared->data(), &ignored, &out);
    if (s != napi_ok) return std::unexpected(JsError::of(s, "Failed to create napi buffer"));
    return out;
  }
  if (bytes.data.empty()) {
    void* ignored = nullptr;
    napi_status s = napi_create_buffer(env, 0, &ignored, &out);
    if (s != napi_ok) return std::unexpected(JsError::of(s, "Failed to create napi buffer"));
    return out;
  }
  // The Buffer takes the body's own memory; its finaliser frees it when JavaScript collects it.
  auto* owned = new std::string(std::move(bytes.data));
  napi_status s =
      napi_create_external_buffer(env, owned->size(), owned->data(), free_bytes, owned, &out);
  if (s == napi_ok) return out;
  if (s == napi_no_external_buffers_allowed) {
    void* ignored = nullptr;
    s = napi_create_buffer_copy(env, owned->size(), owned->data(), &ignored, &out);
  }
  delete owned;
  if (s != napi_ok) return std::unexpected(JsError::of(s, "Failed to create napi buffer"));
  return out;
}

namespace {

// `maker(values...)` when the environment has that maker, else none.
template <std::size_t N>
std::optional<std::expected<napi_value, JsError>> made_record(
    napi_env env, napi_ref RecordMakers::*maker,
    std::array<std::expected<napi_value, JsError>, N>&& values) {
  void* data = nullptr;
  napi_value fn = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok || data == nullptr) return std::nullopt;
  napi_ref ref = static_cast<EnvData*>(data)->record_makers.*maker;
  if (ref == nullptr || napi_get_reference_value(env, ref, &fn) != napi_ok || fn == nullptr) {
    return std::nullopt;
  }
  std::array<napi_value, N> argv{};
  for (std::size_t i = 0; i < N; ++i) {
    if (!values[i]) return std::unexpected(values[i].error());
    argv[i] = *values[i];
  }
  napi_value undefined = nullptr;
  napi_value out = nullptr;
  napi_status s = napi_get_undefined(env, &undefined);
  if (s == napi_ok) s = napi_call_function(env, undefined, fn, N, argv.data(), &out);
  if (s != napi_ok) return std::unexpected(JsError::of(s, "Failed to create object"));
  return out;
}

napi_ref make_record_maker(napi_env env, const char* source) {
  napi_value text = nullptr;
  napi_value fn = nullptr;
  napi_ref ref = nullptr;
  if (napi_create_string_utf8(env, source, NAPI_AUTO_LENGTH, &text) != napi_ok ||
      napi_run_script(env, text, &fn) != napi_ok) {
    // A script that failed leaves its exception pending; the module still loads.
    bool pending = false;
    napi_value ignored = nullptr;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_get_and_clear_last_exception(env, &ignored);
    }
    return nullptr;
  }
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, fn, &type) != napi_ok || type != napi_function ||
      napi_create_reference(env, fn, 1, &ref) != napi_ok) {
    return nullptr;
  }
  return ref;
}

}  // namespace

RecordMakers keep_record_makers(napi_env env) {
  return RecordMakers{
      .file_stats =
          make_record_maker(env,
                            "(function (isFile, isDirectory, isSymbolicLink, mode, size, mtime) {\n"
                            "  'use strict';\n"
                            "  return { isFile, isDirectory, isSymbolicLink, mode, size, mtime };\n"
                            "})"),
      .dir_entry = make_record_maker(env,
                                     "(function (name, isFile, isDirectory, isSymbolicLink) {\n"
                                     "  'use strict';\n"
                                     "  return { name, isFile, isDirectory, isSymbolicLink };\n"
                                     "})"),
      // Given a new array of the names, its own, it replaces each name in place by the entry, so
      // no setter a program defines on Array.prototype runs, and each entry is a literal,
      // defined as the single maker does.
      .dir_entries = make_record_maker(
          env,
          "(function (list, kinds) {\n"
          "  'use strict';\n"
          "  for (let i = 0; i < list.length; i++) {\n"
          "    const kind = kinds[i];\n"
          "    list[i] = { name: list[i], isFile: kind === '0', isDirectory: kind === '1',\n"
          "                isSymbolicLink: kind === '2' };\n"
          "  }\n"
          "  return list;\n"
          "})"),
  };
}

namespace {

// The record of `names` and `values`, through the environment's maker when it has one.
template <std::size_t N>
std::expected<napi_value, JsError> plain_record(
    napi_env env, napi_ref RecordMakers::*maker, const std::array<const char*, N>& names,
    std::array<std::expected<napi_value, JsError>, N>&& values) {
  if (auto made = made_record<N>(env, maker, std::move(values))) return std::move(*made);
  std::array<Property, N> properties{};
  for (std::size_t i = 0; i < N; ++i) properties[i] = Property{names[i], std::move(values[i])};
  return record<N>(env, std::move(properties));
}

}  // namespace

std::expected<napi_value, JsError> to_js(napi_env env, FileStats&& stats) {
  static constexpr std::array<const char*, 6> kNames = {"isFile", "isDirectory", "isSymbolicLink",
                                                        "mode",   "size",        "mtime"};
  return plain_record<6>(env, &RecordMakers::file_stats, kNames,
                         {js_bool(env, stats.is_file), js_bool(env, stats.is_directory),
                          js_bool(env, stats.is_symbolic_link), js_uint32(env, stats.mode),
                          js_double(env, stats.size), js_double(env, stats.mtime)});
}

std::expected<napi_value, JsError> to_js(napi_env env, DirEntryResult&& entry) {
  static constexpr std::array<const char*, 4> kNames = {"name", "isFile", "isDirectory",
                                                        "isSymbolicLink"};
  return plain_record<4>(env, &RecordMakers::dir_entry, kNames,
                         {js_string(env, entry.name), js_bool(env, entry.kind == 0),
                          js_bool(env, entry.kind == 1), js_bool(env, entry.kind == 2)});
}

namespace {

// An ASCII text is copied as Latin-1, which spares V8's UTF-8 decoding.
std::expected<napi_value, JsError> js_text(napi_env env, std::string_view text) {
  if (!all_ascii(text)) return js_string(env, text);
  napi_value out = nullptr;
  napi_status s = napi_create_string_latin1(env, text.data(), text.size(), &out);
  if (s != napi_ok) return std::unexpected(JsError::of(s, "Failed to create napi string"));
  return out;
}

}  // namespace

namespace {

// The names of a joined listing again, for the conversion element by element.
std::vector<std::string> split_joined(std::string_view joined) {
  std::vector<std::string> names;
  for (std::size_t start = 0;;) {
    const std::size_t end = joined.find('/', start);
    names.emplace_back(joined.substr(start, end - start));
    if (end == std::string_view::npos) return names;
    start = end + 1;
  }
}

// A new array of the names in `joined`: a copy of the one kept for that listing, or cut by the
// `split` kept at registration (and offered to `NameArrays`); none when the environment has no
// `split`.
std::optional<std::expected<napi_value, JsError>> names_array(napi_env env,
                                                              std::string_view joined) {
  void* data = nullptr;
  napi_value split = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok || data == nullptr ||
      static_cast<EnvData*>(data)->string_split == nullptr ||
      napi_get_reference_value(env, static_cast<EnvData*>(data)->string_split, &split) != napi_ok ||
      split == nullptr) {
    return std::nullopt;
  }
  NameArrays& kept = static_cast<EnvData*>(data)->name_arrays;
  if (napi_value copy = kept.copy_of(env, joined)) return copy;
  auto text = js_text(env, joined);
  if (!text) return text;
  auto separator = js_string(env, "/");
  if (!separator) return separator;
  napi_value out = nullptr;
  napi_status s = napi_call_function(env, *text, split, 1, &*separator, &out);
  if (s != napi_ok) return std::unexpected(JsError::of(s, "Failed to split the listing"));
  kept.made(env, joined, out);
  return out;
}

}  // namespace

std::expected<napi_value, JsError> to_js(napi_env env, DirEntries&& entries) {
  if (!entries.joined) return to_js(env, std::move(entries.entries));
  void* data = nullptr;
  napi_value maker = nullptr;
  std::optional<std::expected<napi_value, JsError>> names;
  if (napi_get_instance_data(env, &data) == napi_ok && data != nullptr &&
      static_cast<EnvData*>(data)->record_makers.dir_entries != nullptr &&
      napi_get_reference_value(env, static_cast<EnvData*>(data)->record_makers.dir_entries,
                               &maker) == napi_ok &&
      maker != nullptr) {
    names = names_array(env, *entries.joined);
  }
  if (!names) {
    std::vector<std::string> split = split_joined(*entries.joined);
    std::vector<DirEntryResult> list(split.size());
    for (std::size_t i = 0; i < split.size(); ++i) {
      const char kind = i < entries.kinds.size() ? entries.kinds[i] : '3';
      list[i] = DirEntryResult{std::move(split[i]), static_cast<std::uint8_t>(kind - '0')};
    }
    return to_js(env, std::move(list));
  }
  if (!*names) return std::move(*names);
  std::array<napi_value, 2> argv{**names, nullptr};
  auto kind_text = js_text(env, entries.kinds);
  if (!kind_text) return kind_text;
  argv[1] = *kind_text;
  napi_value undefined = nullptr;
  napi_value out = nullptr;
  napi_status s = napi_get_undefined(env, &undefined);
  if (s == napi_ok) s = napi_call_function(env, undefined, maker, 2, argv.data(), &out);
  if (s != napi_ok) return std::unexpected(JsError::of(s, "Failed to create the entries"));
  return out;
}

std::expected<napi_value, JsError> to_js(napi_env env, DirNames&& names) {
  if (!names.joined) return to_js(env, std::move(names.names));
  if (auto made = names_array(env, *names.joined)) return std::move(*made);
  return to_js(env, split_joined(*names.joined));
}

std::expected<napi_ref, JsError> keep_string_split(napi_env env) {
  napi_value global = nullptr;
  napi_value string_class = nullptr;
  napi_value prototype = nullptr;
  napi_value split = nullptr;
  napi_status s = napi_get_global(env, &global);
  if (s == napi_ok) s = napi_get_named_property(env, global, "String", &string_class);
  if (s == napi_ok) s = napi_get_named_property(env, string_class, "prototype", &prototype);
  if (s == napi_ok) s = napi_get_named_property(env, prototype, "split", &split);
  napi_ref ref = nullptr;
  if (s == napi_ok) s = napi_create_reference(env, split, 1, &ref);
  if (s != napi_ok) return std::unexpected(JsError::of(s, "Failed to keep String.prototype.split"));
  return ref;
}

std::expected<napi_value, JsError> to_js(napi_env env, ChangeInfo&& info) {
  return record<2>(env, {{
                            {"changeId", js_string(env, info.change_id)},
                            {"commitOid", js_string(env, info.commit_oid)},
                        }});
}

std::expected<napi_value, JsError> to_js(napi_env env, ChangeOidResult&& result) {
  return record<1>(env, {{{"changeOid", js_string(env, result.change_oid)}}});
}

std::expected<napi_value, JsError> to_js(napi_env env, WatchEventResult&& event) {
  return record<2>(env, {{
                            {"path", js_string(env, event.path)},
                            {"recursive", js_bool(env, event.recursive)},
                        }});
}

std::expected<napi_value, JsError> to_js(napi_env env, std::optional<WatchEventResult>&& event) {
  if (event) return to_js(env, std::move(*event));
  napi_value out = nullptr;
  napi_status s = napi_get_null(env, &out);
  if (s != napi_ok) return std::unexpected(JsError::of(s, "Failed to create napi null value"));
  return out;
}

std::expected<napi_value, JsError> to_js(napi_env env, MetadataMap&& map) {
  napi_value object = nullptr;
  napi_status s = napi_create_object(env, &object);
  if (s != napi_ok) return std::unexpected(JsError::of(s, "Failed to create napi Object"));
  for (auto& [key, value] : map) {
    auto js_value = js_string(env, value);
    if (!js_value) return js_value;
    napi_value js_key = nullptr;
    s = napi_create_string_utf8(env, key.data(), key.size(), &js_key);
    if (s != napi_ok) {
      return std::unexpected(
          JsError::of(s, fmt::format("Failed to create property key with `{}`", key)));
    }
    // Defined, not assigned: a setter that the page put on Object.prototype under an entry's
    // name never runs, and "__proto__" is an entry like any other.
    const napi_property_descriptor descriptor{nullptr, js_key,    nullptr,         nullptr,
                                              nullptr, *js_value, kDataAttributes, nullptr};
    s = napi_define_properties(env, object, 1, &descriptor);
    if (s != napi_ok) {
      return std::unexpected(
          JsError::of(s, fmt::format("Failed to set property with field `{}`", key)));
    }
  }
  return object;
}

std::expected<napi_value, JsError> new_array(napi_env env, std::size_t length) {
  napi_value out = nullptr;
  napi_status s = napi_create_array_with_length(env, length, &out);
  if (s != napi_ok) return std::unexpected(JsError::of(s, "Failed to create napi Array"));
  return out;
}

std::expected<void, JsError> set_element(napi_env env, napi_value array, std::uint32_t index,
                                         napi_value value) {
  napi_status s = napi_set_element(env, array, index, value);
  if (s != napi_ok) {
    return std::unexpected(
        JsError::of(s, fmt::format("Failed to set element with index `{}`", index)));
  }
  return {};
}

napi_value rejection_value(napi_env env, const JsError& error) {
  if (napi_value e = make_js_error(env, error)) return e;
  // A promise rejected with no value never settles: something is always handed over.
  napi_value out = nullptr;
  if (napi_value e = make_js_error(env, JsError::generic("the call failed and its error could not "
                                                         "be made"))) {
    return e;
  }
  napi_get_undefined(env, &out);
  return out;
}

}  // namespace tulv::napi
