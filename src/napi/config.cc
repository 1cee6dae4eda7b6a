/*
 * Turns the JavaScript configuration object into the core's options in two stages. `read_config`
 * walks the object through nested readers built on the same field helpers and copies what it finds
 * into plain structs, checking types and field names but not what the values mean. `core_options`
 * then works from those structs alone, without a `napi_env`: it checks names, revisions, the cache
 * and the addresses, and lays the result over the core's defaults. Both stages return the first
 * failure as a `JsError`, so a caller gets either a complete result or one error.
 */
#include "napi/config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <initializer_list>
#include <set>

#include "client/service_client.h"
#include "napi/js_value.h"
#include "napi/option_checks.h"

namespace tulv::napi {

namespace {

// Reads field `field` of `object` (declared in type `type`) with `convert`: absent gives
// nullopt, a failure gets the field's place appended.
template <class Convert>
auto optional_field(napi_env env, napi_value object, std::string_view type, std::string_view field,
                    Convert&& convert)
    -> std::expected<std::optional<typename std::invoke_result_t<Convert, napi_value>::value_type>,
                     JsError> {
  try {
    auto value = get_property(env, object, field);
    if (!value) return std::unexpected(std::move(value.error()).on(type, field));
    auto kind = type_of(env, *value);
    if (!kind) return std::unexpected(std::move(kind.error()).on(type, field));
    if (*kind == napi_undefined) return std::nullopt;
    auto out = convert(*value);
    // Nested readers run inside `convert`, so an inner error already has its own place when it
    // arrives here and the outer one goes after it. A bad cache path collects
    // `JsDiskCacheConfig.path`, then `JsCacheConfig.diskCache`, then
    // `JsTulvFileSystemConfig.cache`.
    if (!out) return std::unexpected(std::move(out.error()).on(type, field));
    // The value is wrapped twice on return, so callers see three outcomes: an error, an empty
    // optional for an absent field, or a converted value.
    return std::move(*out);
  } catch (...) {
    // A value too large for the memory left fails like any value that does not convert.
    return std::unexpected(
        JsError::from_exception(std::current_exception(), "Failed to read the value")
            .on(type, field));
  }
}

// Turns the empty result of `optional_field` into an error. That error is made after
// `optional_field` has returned, so this field's own place is not added; an enclosing
// `optional_field` still adds its own. A repository without a name therefore reads "Missing field
// `name`" followed only by the place of `repos`.
template <class Convert>
auto required_field(napi_env env, napi_value object, std::string_view type, std::string_view field,
                    Convert&& convert)
    -> std::expected<typename std::invoke_result_t<Convert, napi_value>::value_type, JsError> {
  auto out = optional_field(env, object, type, field, std::forward<Convert>(convert));
  if (!out) return std::unexpected(std::move(out.error()));
  if (!*out) return std::unexpected(JsError::invalid_arg(fmt::format("Missing field `{}`", field)));
  // The first `*` opens the expected and the second the optional, both checked above.
  return std::move(**out);
}

// Converts the elements of an array one by one with `convert`, in index order, up to the first
// failure. Nothing is sized by the length up front: a sparse array's length says nothing about
// how much it holds, and its first hole already fails the conversion.
template <class Convert>
auto array_elements(napi_env env, napi_value value, Convert&& convert)
    -> std::expected<std::vector<typename std::invoke_result_t<Convert, napi_value>::value_type>,
                     JsError> {
  // This call is also the type check: Node-API returns an error status for a value that is not an
  // array, so `repos: {}` fails here.
  std::uint32_t length = 0;
  napi_status s = napi_get_array_length(env, value, &length);
  if (s != napi_ok) return std::unexpected(JsError::of(s, "Failed to get Array length"));
  std::vector<typename std::invoke_result_t<Convert, napi_value>::value_type> out;
  for (std::uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    s = napi_get_element(env, value, i, &element);
    if (s != napi_ok) {
      // A throwing element getter's exception stays pending, as for a property (see
      // `get_property`).
      return std::unexpected(
          JsError::of(s, fmt::format("Failed to get element with index `{}`", i)));
    }
    // A hole or an `undefined` element goes to `convert` like any other value; only fields can be
    // absent, elements cannot.
    auto converted = convert(element);
    if (!converted) return std::unexpected(std::move(converted.error()));
    out.push_back(std::move(*converted));
  }
  return out;
}

// Refuses an own enumerable field of `object` that `type` does not declare: a misspelt field
// would otherwise be dropped in silence, its value never used (a misspelt address sending the
// key to the default host). A field left `undefined` is absent like a declared one.
std::expected<void, JsError> refuse_unknown_fields(napi_env env, napi_value object,
                                                   std::string_view type,
                                                   std::initializer_list<std::string_view> known) {
  napi_value keys = nullptr;
  // Own keys only, so properties inherited from a prototype are not listed and cannot be refused.
  // Symbols are skipped and index keys come as strings, which lets every key go through
  // `to_string`: `{0: 1}` is compared as "0".
  napi_status s = napi_get_all_property_names(
      env, object, napi_key_own_only,
      static_cast<napi_key_filter>(napi_key_enumerable | napi_key_skip_symbols),
      napi_key_numbers_to_strings, &keys);
  if (s != napi_ok) return std::unexpected(JsError::of(s, "Failed to list the fields"));
  auto names = array_elements(env, keys, [env](napi_value k) { return to_string(env, k); });
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    // The match is exact, case included: `apikey` does not pass for `apiKey`.
    if (std::find(known.begin(), known.end(), name) != known.end()) continue;
    auto value = get_property(env, object, name);
    if (!value) return std::unexpected(value.error());
    auto kind = type_of(env, *value);
    if (!kind) return std::unexpected(kind.error());
    if (*kind == napi_undefined) continue;
    // With `{path: "/c", size: 1}` the message is "Unknown field `size` on JsDiskCacheConfig; the
    // fields are path, maxSizeBytes". The names come out in the order of the caller's list.
    return std::unexpected(JsError::invalid_arg(fmt::format(
        "Unknown field `{}` on {}; the fields are {}", name, type, fmt::join(known, ", "))));
  }
  return {};
}

// Declared fields are read before unknown ones are looked for, so `{nme: "a"}` is reported as a
// missing `name`, not as an unknown `nme`. Both `bookmark` and `changeId` may be set on return;
// `core_options` passes the pair to `parse_rev_selector`, which decides.
std::expected<JsRepoConfig, JsError> read_repo(napi_env env, napi_value value) {
  constexpr std::string_view kType = "JsRepoConfig";
  auto obj = to_object(env, value);
  if (!obj) return std::unexpected(obj.error());
  JsRepoConfig r;
  auto str = [env](napi_value v) { return to_string(env, v); };
  auto name = required_field(env, *obj, kType, "name", str);
  if (!name) return std::unexpected(name.error());
  r.name = std::move(*name);
  auto bookmark = optional_field(env, *obj, kType, "bookmark", str);
  if (!bookmark) return std::unexpected(bookmark.error());
  r.bookmark = std::move(*bookmark);
  auto change_id = optional_field(env, *obj, kType, "changeId", str);
  if (!change_id) return std::unexpected(change_id.error());
  r.change_id = std::move(*change_id);
  auto read_only =
      optional_field(env, *obj, kType, "readOnly", [env](napi_value v) { return to_bool(env, v); });
  if (!read_only) return std::unexpected(read_only.error());
  // Stays an optional, so "not given" is still distinct from false here; `core_options` applies
  // the default.
  r.read_only = *read_only;
  auto unknown =
      refuse_unknown_fields(env, *obj, kType, {"name", "bookmark", "changeId", "readOnly"});
  if (!unknown) return std::unexpected(unknown.error());
  return r;
}

// An empty array is accepted and gives no repositories. The first element that fails ends the
// read.
std::expected<std::vector<JsRepoConfig>, JsError> read_repos(napi_env env, napi_value value) {
  return array_elements(env, value, [env](napi_value e) { return read_repo(env, e); });
}

// Chooses the variant's alternative by the value's JavaScript type. Any text is accepted at this
// point; `mounted_set` later decides which text is valid. A type query that itself fails counts as
// no match and ends in the error at the bottom.
std::expected<JsMountedRepos, JsError> read_mounted(napi_env env, napi_value value) {
  bool is_array = false;
  if (napi_is_array(env, value, &is_array) == napi_ok && is_array) {
    // Once the value is known to be an array, a bad element is the final error; the text form is
    // not tried.
    auto names = array_elements(env, value, [env](napi_value e) { return to_string(env, e); });
    if (!names) return std::unexpected(names.error());
    return std::move(*names);
  }
  napi_valuetype kind = napi_undefined;
  if (napi_typeof(env, value, &kind) == napi_ok && kind == napi_string) {
    auto text = to_string(env, value);
    if (!text) return std::unexpected(text.error());
    return *text;
  }
  return std::unexpected(JsError::invalid_arg(
      fmt::format("Value is none of these types `{}`, `{}`, ", "Array<T>", "String")));
}

// Converts only. An empty path, a NUL in it and the range of the size are checked by
// `core_options`.
std::expected<JsDiskCacheConfig, JsError> read_disk_cache(napi_env env, napi_value value) {
  constexpr std::string_view kType = "JsDiskCacheConfig";
  auto obj = to_object(env, value);
  if (!obj) return std::unexpected(obj.error());
  JsDiskCacheConfig d;
  auto path =
      required_field(env, *obj, kType, "path", [env](napi_value v) { return to_string(env, v); });
  if (!path) return std::unexpected(path.error());
  d.path = std::move(*path);
  auto max = optional_field(env, *obj, kType, "maxSizeBytes",
                            [env](napi_value v) { return to_double(env, v); });
  if (!max) return std::unexpected(max.error());
  // An absent size stays empty, which later selects `Auto` instead of `Enabled`.
  d.max_size_bytes = *max;
  auto unknown = refuse_unknown_fields(env, *obj, kType, {"path", "maxSizeBytes"});
  if (!unknown) return std::unexpected(unknown.error());
  return d;
}

// `{}` is valid and leaves `disk_cache` empty, which `core_options` treats the same as no `cache`
// field at all.
std::expected<JsCacheConfig, JsError> read_cache(napi_env env, napi_value value) {
  auto obj = to_object(env, value);
  if (!obj) return std::unexpected(obj.error());
  auto disk = optional_field(env, *obj, "JsCacheConfig", "diskCache",
                             [env](napi_value v) { return read_disk_cache(env, v); });
  if (!disk) return std::unexpected(disk.error());
  auto unknown = refuse_unknown_fields(env, *obj, "JsCacheConfig", {"diskCache"});
  if (!unknown) return std::unexpected(unknown.error());
  return JsCacheConfig{std::move(*disk)};
}

// The level is kept as text and not compared with a list of levels here; `{}` leaves it unset.
std::expected<JsTelemetryConfig, JsError> read_telemetry(napi_env env, napi_value value) {
  auto obj = to_object(env, value);
  if (!obj) return std::unexpected(obj.error());
  auto level = optional_field(env, *obj, "JsTelemetryConfig", "logLevel",
                              [env](napi_value v) { return to_string(env, v); });
  if (!level) return std::unexpected(level.error());
  auto unknown = refuse_unknown_fields(env, *obj, "JsTelemetryConfig", {"logLevel"});
  if (!unknown) return std::unexpected(unknown.error());
  return JsTelemetryConfig{std::move(*level)};
}

// The result has two layers: the expected carries a refusal, and an empty optional inside it
// stands for "all". An absent field gives that same empty optional.
std::expected<std::optional<std::set<std::string>>, JsError> mounted_set(
    const std::optional<JsMountedRepos>& mounted) {
  if (!mounted) return std::nullopt;
  if (auto* text = std::get_if<std::string>(&*mounted)) {
    if (*text == "all") return std::nullopt;
    return std::unexpected(JsError::invalid_arg(
        fmt::format("mountedRepos must be an array of repo names or the string \"all\", got {}",
                    quoted_text(*text))));
  }
  const auto& names = std::get<std::vector<std::string>>(*mounted);
  // An empty list gives the same result as "all", not an empty set.
  if (names.empty()) return std::nullopt;
  // The set drops duplicates and the caller's order: `["b", "a", "b"]` becomes a, b.
  return std::set<std::string>(names.begin(), names.end());
}

// Organisation and repository names become path components and parts of request paths.
std::expected<void, JsError> check_name(std::string_view field, std::string_view name) {
  // Only the whole names "." and ".." are refused, since a path would read them as the current and
  // the parent directory; `...` and `a..b` pass. A slash would split the name into two path
  // components, and a NUL would end it early in a C text.
  if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
      name.find('\0') == std::string_view::npos) {
    return {};
  }
  return std::unexpected(JsError::invalid_arg(fmt::format(
      "{} must be a name, not empty and without \"/\" (nor \".\", \"..\" or NUL), got {}", field,
      quoted_text(name))));
}

// The key travels in a request header and in gRPC metadata, which carry 0x20 to 0x7E only (gRPC
// would end the process on any other byte). Refused here, a key read from a file with its final
// newline is named as the cause instead of every later call failing. The key itself is never
// shown.
std::expected<void, JsError> check_api_key(std::string_view key) {
  // Stops at the first byte that cannot be carried. Offsets count bytes from 0, so "abc" plus a
  // line feed is reported as a line feed at offset 3.
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Where `char` is signed, a byte such as 0xC3 would be negative and fall on the wrong side of
    // the `c < 0x80` test below.
    const auto c = static_cast<unsigned char>(key[i]);
    if (c >= 0x20 && c <= 0x7e) continue;
    std::string what;
    switch (c) {
      case '\n':
        what = "a line feed";
        break;
      case '\r':
        what = "a carriage return";
        break;
      case '\t':
        what = "a tab";
        break;
      case 0:
        what = "a NUL byte";
        break;
      default:
        // 0x7F lands here as a control character. A UTF-8 "é" is reported by its first byte, 0xC3.
        what = c < 0x80 ? fmt::format("the control character 0x{:02X}", c)
                        : fmt::format("the non-ASCII byte 0x{:02X}", c);
    }
    return std::unexpected(JsError::invalid_arg(fmt::format(
        "apiKey holds {} at offset {}, which a request header cannot carry (a key read from a "
        "file keeps its final newline: trim it)",
        what, i)));
  }
  // Tabs and line ends were refused by the loop, so a space is the only white space left to look
  // for; spaces inside the key are kept. `front` and `back` are undefined on an empty string,
  // hence the first test.
  if (!key.empty() && (key.front() == ' ' || key.back() == ' ')) {
    return std::unexpected(JsError::invalid_arg(
        "apiKey starts or ends with white space, which a request header drops: trim it"));
  }
  return {};
}

}  // namespace

// The result owns plain C++ values and holds no `napi_value`, so it can outlive the call and be
// handed to `core_options` on another thread.
std::expected<JsTulvFileSystemConfig, JsError> read_config(napi_env env, napi_value value) {
  constexpr std::string_view kType = "JsTulvFileSystemConfig";
  auto obj = to_object(env, value);
  if (!obj) return std::unexpected(obj.error());
  auto str = [env](napi_value v) { return to_string(env, v); };
  JsTulvFileSystemConfig c;

  auto org = required_field(env, *obj, kType, "org", str);
  if (!org) return std::unexpected(org.error());
  c.org = std::move(*org);
  auto api_key = required_field(env, *obj, kType, "apiKey", str);
  if (!api_key) return std::unexpected(api_key.error());
  c.api_key = std::move(*api_key);
  auto repos =
      required_field(env, *obj, kType, "repos", [env](napi_value v) { return read_repos(env, v); });
  if (!repos) return std::unexpected(repos.error());
  c.repos = std::move(*repos);
  auto mounted = optional_field(env, *obj, kType, "mountedRepos",
                                [env](napi_value v) { return read_mounted(env, v); });
  if (!mounted) return std::unexpected(mounted.error());
  c.mounted_repos = std::move(*mounted);
  auto cache =
      optional_field(env, *obj, kType, "cache", [env](napi_value v) { return read_cache(env, v); });
  if (!cache) return std::unexpected(cache.error());
  c.cache = std::move(*cache);
  auto api_base_url = optional_field(env, *obj, kType, "apiBaseUrl", str);
  if (!api_base_url) return std::unexpected(api_base_url.error());
  c.api_base_url = std::move(*api_base_url);
  auto vcs_url = optional_field(env, *obj, kType, "vcsUrl", str);
  if (!vcs_url) return std::unexpected(vcs_url.error());
  c.vcs_url = std::move(*vcs_url);
  auto telemetry = optional_field(env, *obj, kType, "telemetry",
                                  [env](napi_value v) { return read_telemetry(env, v); });
  if (!telemetry) return std::unexpected(telemetry.error());
  c.telemetry = std::move(*telemetry);
  // This list must name every field read above. A field that is read but left out here would be
  // refused as soon as a caller set it; the same holds for the lists in the nested readers.
  auto unknown = refuse_unknown_fields(
      env, *obj, kType,
      {"org", "apiKey", "repos", "mountedRepos", "cache", "apiBaseUrl", "vcsUrl", "telemetry"});
  if (!unknown) return std::unexpected(unknown.error());
  return c;
}

std::expected<data::CoreOptions, JsError> core_options(const JsTulvFileSystemConfig& config) {
  if (auto key = check_api_key(config.api_key); !key) return std::unexpected(key.error());
  if (auto org = check_name("org", config.org); !org) return std::unexpected(org.error());
  std::vector<data::RepoSpec> repos;
  for (std::size_t i = 0; i < config.repos.size(); ++i) {
    const auto& r = config.repos[i];
    if (auto name = check_name(fmt::format("repos[{}].name", i), r.name); !name) {
      return std::unexpected(name.error());
    }
    auto rev = parse_rev_selector(r.bookmark, r.change_id);
    if (!rev) {
      // Named as every other field's refusal is: the repository's field, then the list.
      const bool both = r.bookmark && r.change_id;
      // With both selectors set the failure is placed on `bookmark`, otherwise on `changeId`. The
      // places are added by hand, innermost first, because this error arises after the read,
      // outside `optional_field`.
      return std::unexpected(std::move(rev.error())
                                 .on("JsRepoConfig", both ? "bookmark" : "changeId")
                                 .on("JsTulvFileSystemConfig", "repos"));
    }
    // An absent `readOnly` means false.
    repos.push_back(data::RepoSpec{r.name, *rev, r.read_only.value_or(false)});
  }
  if (config.mounted_repos) {
    // The names are checked while they are still in the caller's array, so the error can give the
    // index; the set built below has lost it. The text form is skipped here and judged by
    // `mounted_set`.
    if (auto* names = std::get_if<std::vector<std::string>>(&*config.mounted_repos)) {
      for (std::size_t i = 0; i < names->size(); ++i) {
        if (auto name = check_name(fmt::format("mountedRepos[{}]", i), (*names)[i]); !name) {
          return std::unexpected(name.error());
        }
      }
    }
  }
  auto mounted = mounted_set(config.mounted_repos);
  if (!mounted) return std::unexpected(mounted.error());

  // Starting from the defaults means that whatever the configuration leaves out keeps the core's
  // own value.
  data::CoreOptions options = data::CoreOptions::defaults();
  // Replaces the list of organisations with this single one, which carries its repositories, key
  // and mounted set. `repos` is moved from and must not be used after this.
  options.orgs = {data::OrgConfig{config.org, std::move(repos), config.api_key, *mounted}};

  if (config.cache && config.cache->disk_cache) {
    const auto& disk = *config.cache->disk_cache;
    // The directory is made by the operating system's calls, which would read an empty text as
    // the working directory and stop at a NUL.
    if (disk.path.empty() || disk.path.find('\0') != std::string::npos) {
      return std::unexpected(JsError::invalid_arg(
          fmt::format("disk_cache.path must be a non-empty path without NUL bytes, got {}",
                      quoted_text(disk.path))));
    }
    // The choice rests on whether a size was given, not on its value: a size of 0 also goes to the
    // range check and not to `Auto`.
    if (disk.max_size_bytes) {
      auto max = require_non_negative_finite("disk_cache.max_size_bytes", *disk.max_size_bytes);
      if (!max) return std::unexpected(max.error());
      options.disk_cache.value = data::DiskCacheConfig::Enabled{disk.path, *max};
    } else {
      options.disk_cache.value = data::DiskCacheConfig::Auto{disk.path};
    }
  }

  // The transports take addresses as C texts, which end at a NUL.
  constexpr std::string_view kNulInUrl = "the address holds a NUL byte";
  if (config.api_base_url) {
    if (config.api_base_url->find('\0') != std::string::npos) {
      return std::unexpected(JsError::invalid_arg(
          fmt::format("invalid apiBaseUrl {}: {}", quoted_text(*config.api_base_url), kNulInUrl)));
    }
    // Edits a copy, so that the refusal below quotes the address as the caller wrote it.
    std::string base = *config.api_base_url;
    // The version path is appended after a slash of its own: an address written with a final
    // slash ("http://host/" or "http://host/v1/") names the same service.
    while (base.ends_with('/') && base.size() > 1) base.pop_back();
    if (base.size() >= 3 && base.ends_with("/v1")) base.resize(base.size() - 3);
    // An address the service client cannot use would leave the organisation without a client
    // and every later call failing; refusing it here names the mistake.
    if (auto parsed = client::parse_base_url(fmt::format("{}/v1", base)); !parsed) {
      return std::unexpected(JsError::invalid_arg(fmt::format(
          "invalid apiBaseUrl {}: {}", quoted_text(*config.api_base_url), parsed.error())));
    }
    // Stored without the version path, although the check above parsed it with "/v1" appended. The
    // parsed form is dropped; only the text is kept.
    options.api_base_url = std::move(base);
  }
  if (config.vcs_url) {
    if (config.vcs_url->find('\0') != std::string::npos) {
      return std::unexpected(JsError::invalid_arg(
          fmt::format("invalid vcsUrl {}: {}", quoted_text(*config.vcs_url), kNulInUrl)));
    }
    if (auto parsed = client::parse_vcs_url(*config.vcs_url); !parsed) {
      return std::unexpected(JsError::invalid_arg(
          fmt::format("invalid vcsUrl {}: {}", quoted_text(*config.vcs_url), parsed.error())));
    }
    // Unlike `apiBaseUrl`, this address is stored exactly as given, with no slash or path trimmed;
    // parsing it served only as a check.
    options.vcs_url = *config.vcs_url;
  }
  return options;
}

}  // namespace tulv::napi
