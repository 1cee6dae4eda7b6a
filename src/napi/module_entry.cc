// The addon's only exported symbols. Everything else is hidden, so that our copies of libraries
// never interpose on Node's.

#include <node_api.h>

#include "napi/addon.h"

namespace {

// Runs when the dynamic loader loads the module, before any environment registers it.
[[gnu::constructor]] void load_module() { tulv::napi::on_module_load(); }

}  // namespace

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(
    napi_env env, napi_value exports) {
  return tulv::napi::init_module(env, exports);
}

extern "C" __attribute__((visibility("default"))) int32_t node_api_module_get_api_version_v1() {
  return NAPI_VERSION;
}
