#include "napi/config.h"

#include <fmt/format.h>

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
    if (!out) return std::unexpected(std::move(out.error()).on(type, field));
    return std::move(*out);
  } catch (...) {
    // A value too large for the memory left fails like any value that does not convert.
    return std::unexpected(
        JsError::from_exception(std::current_exception(), "Failed to read the value")
            .on(type, field));
  }
}

template <class Convert>
auto required_field(napi_env env, napi_value object, std::string_view type, std::string_view field,
                    Convert&& convert)
    -> std::expected<typename std::invoke_result_t<Convert, napi_value>::value_type, JsError> {
  auto out = optional_field(env, object, type, field, std::forward<Convert>(convert));
  if (!out) return std::unexpected(std::move(out.error()));
  if (!*out) return std::unexpected(JsError::invalid_arg(fmt::format("Missing field `{}`", field)));
  return std::move(**out);
}

// Converts the elements of an array one by one with `convert`, in index order, up to the first
// failure. Nothing is sized by the length up front: a sparse array's length says nothing about
// how much it holds, and its first hole already fails the conversion.
template <class Convert>
auto array_elements(napi_env env, napi_value value, Convert&& convert)
    -> std::expected<std::vector<typename std::invoke_result_t<Convert, napi_value>::value_type>,
                     JsError> {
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
    auto converted = convert(element);
    if (!converted) return std::unexpected(std::move(converted.error()));
    out.push_back(std::move(*converted));
  }
  return out;
}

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
  r.read_only = *read_only;
  return r;
}

std::expected<std::vector<JsRepoConfig>, JsError> read_repos(napi_env env, napi_value value) {
  return array_elements(env, value, [env](napi_value e) { return read_repo(env, e); });
}

std::expected<JsMountedRepos, JsError> read_mounted(napi_env env, napi_value value) {
  bool is_array = false;
  if (napi_is_array(env, value, &is_array) == napi_ok && is_array) {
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
  d.max_size_bytes = *max;
  return d;
}

std::expected<JsCacheConfig, JsError> read_cache(napi_env env, napi_value value) {
  auto obj = to_object(env, value);
  if (!obj) return std::unexpected(obj.error());
  auto disk = optional_field(env, *obj, "JsCacheConfig", "diskCache",
                             [env](napi_value v) { return read_disk_cache(env, v); });
  if (!disk) return std::unexpected(disk.error());
  return JsCacheConfig{std::move(*disk)};
}

std::expected<JsTelemetryConfig, JsError> read_telemetry(napi_env env, napi_value value) {
  auto obj = to_object(env, value);
  if (!obj) return std::unexpected(obj.error());
  auto level = optional_field(env, *obj, "JsTelemetryConfig", "logLevel",
                              [env](napi_value v) { return to_string(env, v); });
  if (!level) return std::unexpected(level.error());
  return JsTelemetryConfig{std::move(*level)};
}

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
  if (names.empty()) return std::nullopt;
  return std::set<std::string>(names.begin(), names.end());
}

}  // namespace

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
  return c;
}

std::expected<data::CoreOptions, JsError> core_options(const JsTulvFileSystemConfig& config) {
  std::vector<data::RepoSpec> repos;
  for (const auto& r : config.repos) {
    auto rev = parse_rev_selector(r.bookmark, r.change_id);
    if (!rev) return std::unexpected(rev.error());
    repos.push_back(data::RepoSpec{r.name, *rev, r.read_only.value_or(false)});
  }
  auto mounted = mounted_set(config.mounted_repos);
  if (!mounted) return std::unexpected(mounted.error());

  data::CoreOptions options = data::CoreOptions::defaults();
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
    std::string base = *config.api_base_url;
    if (base.size() >= 3 && base.ends_with("/v1")) base.resize(base.size() - 3);
    // An address the service client cannot use would leave the organisation without a client
    // and every later call failing; refusing it here names the mistake.
    if (auto parsed = client::parse_base_url(fmt::format("{}/v1", base)); !parsed) {
      return std::unexpected(JsError::invalid_arg(fmt::format(
          "invalid apiBaseUrl {}: {}", quoted_text(*config.api_base_url), parsed.error())));
    }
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
    options.vcs_url = *config.vcs_url;
  }
  return options;
}

}  // namespace tulv::napi
