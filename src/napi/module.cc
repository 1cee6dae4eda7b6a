#include <node_api.h>

// Classes are registered here as the layers below them land.
static napi_value init_module(napi_env /*env*/, napi_value exports) { return exports; }

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(
    napi_env env, napi_value exports) {
  return init_module(env, exports);
}

extern "C" __attribute__((visibility("default"))) int32_t node_api_module_get_api_version_v1() {
  return NAPI_VERSION;
}
