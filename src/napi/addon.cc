#include "napi/addon.h"

#include "client/malloc_settings.h"
#include "client/tls_settings.h"
#include "napi/binding_runtime.h"
#include "napi/classes.h"
#include "napi/crash_report.h"
#include "napi/js_error.h"

namespace tulv::napi {

void on_module_load() {
  install_crash_reporting();
  client::offer_grpc_cipher_suites();
  client::keep_call_buffers_for_reuse();
}

napi_value init_module(napi_env env, napi_value exports) {
  if (!register_binding_environment(env)) {
    throw_js_error(env, JsError::generic("Failed to add the environment clean-up hook"));
    return nullptr;
  }
  if (auto defined = define_classes(env, exports); !defined) {
    throw_js_error(env, defined.error());
    return nullptr;
  }
  return exports;
}

}  // namespace tulv::napi
