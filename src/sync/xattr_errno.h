#pragma once

// The error numbers the extended-attribute operations report, and the one fixed mapping from the
// status code of a failed service call to them. The numbers are those the file-system interface
// has always shown its callers, whatever the host's own headers say; they are ours to keep.

#include <grpcpp/support/status.h>

#include <cstdint>

namespace tulv::sync {

inline constexpr std::int32_t kErrnoPermission = 1;
inline constexpr std::int32_t kErrnoIo = 5;
inline constexpr std::int32_t kErrnoTooBig = 7;
inline constexpr std::int32_t kErrnoExists = 17;
inline constexpr std::int32_t kErrnoInvalid = 22;
inline constexpr std::int32_t kErrnoNotSupported = 45;
inline constexpr std::int32_t kErrnoNoAttribute = 93;

// The number for a failed call's status code; input/output error for any code without its own.
std::int32_t errno_for_status(grpc::StatusCode code);

}  // namespace tulv::sync
