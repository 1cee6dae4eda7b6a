/*
 * Folds gRPC status codes into the few error numbers shown to extended-attribute callers.
 */
#include "sync/xattr_errno.h"

namespace tulv::sync {

std::int32_t errno_for_status(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::INVALID_ARGUMENT:
      return kErrnoInvalid;
    case grpc::StatusCode::NOT_FOUND:
      return kErrnoNoAttribute;
    case grpc::StatusCode::ALREADY_EXISTS:
      return kErrnoExists;
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::UNAUTHENTICATED:
      return kErrnoPermission;
    case grpc::StatusCode::OUT_OF_RANGE:
      return kErrnoTooBig;
    // OK would land here too and become 5, so pass only the code of a failed call.
    default:
      return kErrnoIo;
  }
}

}  // namespace tulv::sync
