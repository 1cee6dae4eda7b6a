/*
 * Builds the core file system from filled options: the task spawner moves into the inode layer's
 * runtime options, a new realtime registry joins it, and `TulvFs::create` takes both sets of
 * options.
 */
#include "napi/core_construction.h"

#include <utility>

#include "inode/runtime_options.h"
#include "path/tulv_fs.h"
#include "sync/realtime_registry.h"

namespace tulv::napi {

std::expected<std::shared_ptr<path::TulvFs>, JsError> construct_core(data::CoreOptions options,
                                                                     data::RuntimeOptions runtime) {
  inode::RuntimeOptions inode_runtime;
  inode_runtime.task_spawner = std::move(runtime.task_spawner);
  // Every repository in use is followed by its realtime watchers, which feed `watch()`.
  inode_runtime.realtime = sync::RealtimeRegistry::create();
  auto fs = path::TulvFs::create(std::move(options), std::move(inode_runtime));
  if (!fs) {
    // The path layer has its own error type, so the code and text are moved across into this
    // layer's `JsError`.
    auto error = path::to_js_error(std::move(fs.error()));
    return std::unexpected(JsError{std::move(error.code), std::move(error.message)});
  }
  return std::move(*fs);
}

}  // namespace tulv::napi
