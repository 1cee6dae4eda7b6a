#pragma once

// The error of the test service's model: a status code (numbered as gRPC numbers its codes, so
// the service passes it on unchanged) and the message the caller sees.

#include <expected>
#include <string>

namespace tulv::test_server {

enum class ModelCode {
  InvalidArgument = 3,
  NotFound = 5,
  AlreadyExists = 6,
  FailedPrecondition = 9,
  Aborted = 10,
};

struct ModelError {
  ModelCode code;
  std::string message;
};

template <class T>
using ModelResult = std::expected<T, ModelError>;

inline std::unexpected<ModelError> model_error(ModelCode code, std::string message) {
  return std::unexpected(ModelError{code, std::move(message)});
}

// The text of a rejected write whose expected last op id is not the change's.
inline constexpr const char* kStaleWriteMessage =
    "expected_last_op_id does not match current change state";

}  // namespace tulv::test_server
