#include "client/library_logging.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <mutex>

namespace tulv::client {

namespace {

void discard_protobuf_log(google::protobuf::LogLevel, const char*, int, const std::string&) {}

void discard_grpc_log(gpr_log_func_args*) {}

}  // namespace

void silence_library_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    google::protobuf::SetLogHandler(&discard_protobuf_log);
    // The sink alone would do; raising the threshold also spares gRPC formatting lines that are
    // thrown away (trace output included, which environment variables could switch on).
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
    gpr_set_log_function(&discard_grpc_log);
  });
}

}  // namespace tulv::client
