// A test-only Node addon, linked like the real one, that makes gRPC calls from inside Node.
//   startServer(certPath?, keyPath?) -> port    the probe service in this process
//   stopServer()
//   call(target, tls) -> "ok" or what went wrong
//   httpGet(url) -> "ok: <body>" or what went wrong

#include <node_api.h>

#include <memory>
#include <string>

#include "testing/node_grpc_probe/probe_service.h"

namespace {

// Null until a start succeeds and again after stop_server, so at most one server is held here.
std::unique_ptr<tulv::probe::ProbeServer> g_server;  // touched only on the JavaScript thread

// Asks for the length first, then copies. The length leaves out the terminator, so "abc" gives 3
// and the second call is told 4 bytes, the last being the string's own closing zero. A value that
// is not a string leaves len at 0 and yields an empty string.
std::string string_arg(napi_env env, napi_value value) {
  size_t len = 0;
  napi_get_value_string_utf8(env, value, nullptr, 0, &len);
  std::string out(len, '\0');
  napi_get_value_string_utf8(env, value, out.data(), len + 1, &len);
  return out;
}

napi_value start_server(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  std::optional<tulv::probe::TlsFiles> tls;
  // argc comes back as the number of arguments passed, so any count but two starts a server
  // without TLS.
  if (argc == 2) tls = tulv::probe::TlsFiles{string_arg(env, argv[0]), string_arg(env, argv[1])};
  std::string error;
  // The new server is up before the assignment destroys an earlier one. A failed start assigns
  // null, which also ends the earlier server.
  g_server = tulv::probe::ProbeServer::start(tls, &error);
  if (!g_server) {
    napi_throw_error(env, nullptr, error.c_str());
    return nullptr;
  }
  napi_value port;
  napi_create_int32(env, g_server->port(), &port);
  return port;
}

napi_value stop_server(napi_env, napi_callback_info) {
  g_server.reset();
  return nullptr;
}

napi_value call(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  if (argc != 2) {
    napi_throw_type_error(env, nullptr, "call(target, tls)");
    return nullptr;
  }
  bool tls = false;
  napi_get_value_bool(env, argv[1], &tls);
  // Runs on the JavaScript thread and holds it until the probe ends. A server started in this
  // process can still answer, since gRPC serves it from its own threads.
  const std::string result = tulv::probe::probe_call(string_arg(env, argv[0]), tls);
  napi_value out;
  napi_create_string_utf8(env, result.data(), result.size(), &out);
  return out;
}

napi_value http_get(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  if (argc != 1) {
    napi_throw_type_error(env, nullptr, "httpGet(url)");
    return nullptr;
  }
  const std::string result = tulv::probe::probe_http_get(string_arg(env, argv[0]));
  napi_value out;
  napi_create_string_utf8(env, result.data(), result.size(), &out);
  return out;
}

napi_value init(napi_env env, napi_value exports) {
  const napi_property_descriptor props[] = {
      {"startServer", nullptr, start_server, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"stopServer", nullptr, stop_server, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"call", nullptr, call, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"httpGet", nullptr, http_get, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  napi_define_properties(env, exports, sizeof(props) / sizeof(props[0]), props);
  return exports;
}

}  // namespace

// Node looks this symbol up by name when it loads the addon, so it needs C linkage and default
// visibility.
extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(
    napi_env env, napi_value exports) {
  return init(env, exports);
}

extern "C" __attribute__((visibility("default"))) int32_t node_api_module_get_api_version_v1() {
  return NAPI_VERSION;
}
