#pragma once

// The native side of a `TulvFileSystem` object: built by its constructor from the configuration
// object and an optional log callback, owned by the JavaScript object, ended by its finaliser
// when the object is collected.
//
// JavaScript thread only.

#include <node_api.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "napi/js_error.h"
#include "napi/oversized_reads.h"
#include "util/log.h"

namespace tulv::path {
class TulvFs;
}  // namespace tulv::path

namespace tulv::napi {

class TulvFileSystemNative {
 public:
  TulvFileSystemNative(std::optional<log::Span> span, std::uint64_t instance_id, std::string org,
                       std::shared_ptr<path::TulvFs> fs);
  // The finaliser's order: the path layer, the organisation name, the log registration, the
  // instance span.
  ~TulvFileSystemNative();
  TulvFileSystemNative(const TulvFileSystemNative&) = delete;
  TulvFileSystemNative& operator=(const TulvFileSystemNative&) = delete;

  // Present only when the instance has a log callback; method bodies run inside it.
  const std::optional<log::Span>& span() const { return span_; }
  std::uint64_t instance_id() const { return instance_id_; }
  const std::string& org() const { return org_; }
  const std::shared_ptr<path::TulvFs>& fs() const { return fs_; }
  // The quick reads' hint (see `OversizedReads`). JavaScript thread only.
  OversizedReads& oversized_reads() { return oversized_reads_; }

 private:
  std::optional<log::Span> span_;
  std::uint64_t instance_id_;
  std::string org_;
  std::shared_ptr<path::TulvFs> fs_;
  OversizedReads oversized_reads_;
};

// The class constructor of `TulvFileSystem`.
napi_value file_system_constructor(napi_env env, napi_callback_info info);

// The native object of a `TulvFileSystem`; refuses any other object, watchers included.
std::expected<TulvFileSystemNative*, JsError> unwrap_file_system(napi_env env, napi_value value);

// The next instance id: 1 for the first construction in the process.
std::uint64_t take_instance_id();

}  // namespace tulv::napi
