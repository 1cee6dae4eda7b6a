/*
 * Each library gets a callback that maps its severity to a log level and raises one event with the
 * source file and line as fields.
 */
#include "client/library_logging.h"

#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace tulv::client {

namespace {

constexpr const char* kGrpcTarget = "grpc";
constexpr const char* kProtobufTarget = "protobuf";

// LOGLEVEL_ERROR and LOGLEVEL_FATAL both reach the default, so a level not listed is raised as an
// error rather than lost.
log::Level protobuf_level(google::protobuf::LogLevel level) {
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      return log::Level::Debug;
    case google::protobuf::LOGLEVEL_WARNING:
      return log::Level::Warn;
    default:
      return log::Level::Error;
  }
}

void route_protobuf_log(google::protobuf::LogLevel level, const char* file, int line,
                        const std::string& message) {
  // A null file name becomes an empty field, so the event still goes out.
  TULV_LOG(protobuf_level(level), kProtobufTarget, message, {"file", file ? file : ""},
           {"line", static_cast<std::int64_t>(line)});
}

void route_grpc_log(gpr_log_func_args* args) {
  if (args == nullptr) return;
  TULV_LOG(grpc_log_level(args->severity), kGrpcTarget, args->message ? args->message : "",
           {"file", args->file ? args->file : ""}, {"line", static_cast<std::int64_t>(args->line)});
}

}  // namespace

log::Level grpc_log_level(gpr_log_severity severity) {
  switch (severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      return log::Level::Trace;
    case GPR_LOG_SEVERITY_INFO:
      return log::Level::Debug;
    // GPR_LOG_SEVERITY_ERROR lands here, as would a value not listed.
    default:
      return log::Level::Warn;
  }
}

void route_library_logging() {
  // A thread that arrives during the first call waits in call_once, so no caller returns with only
  // one of the two handlers installed.
  static std::once_flag once;
  std::call_once(once, [] {
    google::protobuf::SetLogHandler(&route_protobuf_log);
    // Raising the threshold spares gRPC formatting lines nobody may want (trace output
    // included, which its environment variables could switch on).
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
    gpr_set_log_function(&route_grpc_log);
  });
}

}  // namespace tulv::client
