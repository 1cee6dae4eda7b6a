#include "napi/addon.h"

#include <openssl/crypto.h>

#include "client/malloc_settings.h"
#include "client/tls_settings.h"
#include "napi/binding_runtime.h"
#include "napi/classes.h"
#include "napi/crash_report.h"
#include "napi/js_error.h"
#include "util/alt_signal_stack.h"

namespace tulv::napi {

void on_module_load() {
  install_crash_reporting();
  // libcrypto's own exit-time clean-up would free its locks and tables while method bodies may
  // still be encrypting on pool threads (a process that exits with calls in flight); without it
  // the library simply stays until the process is gone. Only the first initialisation in the
  // process decides, which is why this runs before anything of ours touches the library.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  client::offer_grpc_cipher_suites();
  client::keep_call_buffers_for_reuse();
  client::bound_malloc_arenas();
}

napi_value init_module(napi_env env, napi_value exports) {
  return exception_boundary(env, "Failed to register the module", [&]() -> napi_value {
    // A worker environment's thread has no alternate signal stack of its own.
    util::ensure_alt_signal_stack();
    if (!register_binding_environment(env)) {
      throw_js_error(env, JsError::generic("Failed to add the environment clean-up hook"));
      return nullptr;
    }
    if (auto defined = define_classes(env, exports); !defined) {
      throw_js_error(env, defined.error());
      return nullptr;
    }
    return exports;
  });
}

}  // namespace tulv::napi
