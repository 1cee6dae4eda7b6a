#pragma once

// The configuration object of the `TulvFileSystem` constructor, read field by field in a fixed
// order, the first failure ending the read. A field is absent when it reads as `undefined`; any
// other value (`null` included) must convert. A failed field's message carries its place, as
// " on JsRepoConfig.name" then " on JsTulvFileSystemConfig.repos", innermost first; a missing
// required field reads "Missing field `name`" with only the enclosing places. A field an object
// does not declare is refused once its declared fields are read, unless it is `undefined`.
//
// JavaScript thread only.

#include <node_api.h>

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "data/core_options.h"
#include "napi/js_error.h"

namespace tulv::napi {

struct JsRepoConfig {
  std::string name;
  std::optional<std::string> bookmark;
  std::optional<std::string> change_id;
  std::optional<bool> read_only;
};

struct JsDiskCacheConfig {
  std::string path;
  std::optional<double> max_size_bytes;
};

struct JsCacheConfig {
  std::optional<JsDiskCacheConfig> disk_cache;
};

struct JsTelemetryConfig {
  std::optional<std::string> log_level;
};

// An array of repository names, or one text.
using JsMountedRepos = std::variant<std::vector<std::string>, std::string>;

struct JsTulvFileSystemConfig {
  std::string org;
  std::string api_key;
  std::vector<JsRepoConfig> repos;
  std::optional<JsMountedRepos> mounted_repos;
  std::optional<JsCacheConfig> cache;
  std::optional<std::string> api_base_url;
  std::optional<std::string> vcs_url;
  std::optional<JsTelemetryConfig> telemetry;
};

std::expected<JsTulvFileSystemConfig, JsError> read_config(napi_env env, napi_value value);

// The core's default options with what `config` sets, checked in this order, the first failure
// (code "InvalidArg") ending the check: the API key, the organisation's name, each repository's
// name and revision, the mounted names and set, the disk cache's size, the REST base address,
// the VCS address. Pure: safe from any thread.
std::expected<data::CoreOptions, JsError> core_options(const JsTulvFileSystemConfig& config);

}  // namespace tulv::napi
