#pragma once

// The error a method body hands back to the JavaScript thread: the Node-API status name that
// becomes the rejected `Error`'s `code`, and its `message`. It carries no cause. Plain value.

#include <string>
#include <string_view>
#include <utility>

namespace tulv::path {

// The status names our own bodies produce; every other name comes from Node-API itself.
inline constexpr std::string_view kGenericFailure = "GenericFailure";
inline constexpr std::string_view kInvalidArg = "InvalidArg";

struct JsError {
  std::string code;
  std::string message;

  static JsError generic_failure(std::string message) {
    return JsError{std::string(kGenericFailure), std::move(message)};
  }
  static JsError invalid_arg(std::string message) {
    return JsError{std::string(kInvalidArg), std::move(message)};
  }

  friend bool operator==(const JsError&, const JsError&) = default;
};

}  // namespace tulv::path
