#pragma once

// The one step of the constructor that builds the core: the path layer `TulvFs` over `TulvLL`
// and everything beneath it, from the filled options. Blocking, on the JavaScript thread; the
// long-lived tasks the core starts go through `runtime.task_spawner`.
//
// A failure comes back as the JavaScript error the constructor throws (code "GenericFailure",
// the path-layer error's text).

#include <expected>
#include <memory>

#include "data/core_options.h"
#include "napi/js_error.h"

namespace tulv::path {
class TulvFs;
}  // namespace tulv::path

namespace tulv::napi {

std::expected<std::shared_ptr<path::TulvFs>, JsError> construct_core(data::CoreOptions options,
                                                                     data::RuntimeOptions runtime);

}  // namespace tulv::napi
