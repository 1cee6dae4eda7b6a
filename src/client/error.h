#pragma once

// The service client's errors: `VcsError` for gRPC operations, `RestError` for the REST
// operations, the context (`SdkContext`) and wrapper (`ErrorWithContext`) the data layer adds
// around either, and `ClientBuildError` for the construction of a client. Every display and debug
// text of these values is built in error.cc and nowhere else.
//
// All types are immutable values, cheap to copy and safe to share across threads.

#include <grpcpp/support/status.h>

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace tulv::client {

// "Internal", "Unavailable", ... (the code's name as the debug forms show it).
std::string_view grpc_code_name(grpc::StatusCode code);
// "Internal error", "The service is currently unavailable", ...
std::string_view grpc_code_description(grpc::StatusCode code);

// `text` in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text);

// A status's display text: "code: '<description>'", then ", message: \"...\"" when the message
// is not empty.
std::string status_text(const grpc::Status& status);
// A status's debug form: Status { code: Internal, message: "...", details: [...], metadata: {},
// source: None }.
std::string status_debug(const grpc::Status& status);

// The service's text for a write whose expected last operation id is out of date; a write this
// client refuses before sending it carries the same text.
inline constexpr std::string_view kStaleWriteMessage =
    "expected_last_op_id does not match current change state";

// The error of every gRPC operation of the service client: a gRPC status, held behind a pointer so
// that the value stays one word wide on every return path. A write refused because the change
// moved past the operation id it expected is its own kind, `StaleWrite`, which callers branch on;
// its status is the ABORTED one the service sends, with the same text.
class VcsError {
 public:
  enum class Kind { Grpc, StaleWrite };

  static VcsError grpc(grpc::Status status);
  static VcsError grpc(grpc::StatusCode code, std::string message) {
    return grpc(grpc::Status(code, std::move(message)));
  }
  // A stale write refused by this client before it was sent; `detail` (when not empty) follows
  // the service's text after ": ".
  static VcsError stale_write(std::string_view detail = {});
  // The failure of a write (ApplyOps, SnapshotChange) as the service ended it: its stale refusal
  // (ABORTED, the text above anywhere in the message) becomes `StaleWrite`, the protocol's only
  // way to say so; anything else stays `Grpc`.
  static VcsError write_failure(grpc::Status status);

  Kind kind() const { return kind_; }
  bool is_stale_write() const { return kind_ == Kind::StaleWrite; }
  const grpc::Status& status() const { return *status_; }
  grpc::StatusCode code() const { return status_->error_code(); }
  std::string message() const { return status_->error_message(); }

  // The status text.
  std::string to_string() const;
  // "Grpc(" status debug form ")".
  std::string debug_string() const;

 private:
  VcsError(Kind kind, std::shared_ptr<const grpc::Status> status)
      : kind_(kind), status_(std::move(status)) {}
  Kind kind_;
  std::shared_ptr<const grpc::Status> status_;  // never null
};

// A failure on the request side of a REST call: a parameter check, the URL, the HTTP client,
// reading the body, or a body that is not the expected JSON.
class RestRequestError {
 public:
  enum class Kind { Validation, UrlCannotBeBase, Http, BodyRead, Deserialization, RepeatedCursor };

  // "parameter validation"; `errors_debug` is the debug form of the recorded validation errors.
  static RestRequestError validation(std::string errors_debug);
  // "URL cannot be a base".
  static RestRequestError url_cannot_be_base();
  // The HTTP client failed to send the request or to receive the answer's head.
  // `timeout_or_connect` says whether it reported a time-out or a connection failure.
  static RestRequestError http(std::string client_text, bool timeout_or_connect);
  // Reading the answer's body failed.
  static RestRequestError body_read(std::string client_text, bool timeout_or_connect);
  // "JSON deserialization error at path '{}': {}".
  static RestRequestError deserialization(std::string path, std::string inner);
  // "listing cursor repeats one already sent: {}": following it would list the same pages for
  // ever, and a list cut short there would pass for the whole one.
  static RestRequestError repeated_cursor(std::string cursor);

  Kind kind() const { return kind_; }
  // A time-out or a connection failure of the HTTP client: the transient request-side failures.
  bool is_timeout_or_connect() const { return timeout_or_connect_; }
  // For `Deserialization`: the path of the value at which reading failed, and the reader's text.
  const std::string& path() const { return path_; }
  const std::string& detail() const { return detail_; }

  std::string to_string() const;
  std::string debug_string() const;

 private:
  RestRequestError(Kind kind, std::string detail, std::string path, bool timeout_or_connect)
      : kind_(kind),
        detail_(std::move(detail)),
        path_(std::move(path)),
        timeout_or_connect_(timeout_or_connect) {}

  Kind kind_;
  std::string detail_;  // validation debug form, HTTP client text, or JSON reader text
  std::string path_;
  bool timeout_or_connect_ = false;
};

// The error of the REST operations.
class RestError {
 public:
  // Answer with a documented client-error status: 400, 401, 403, 404, 406 or 409.
  struct ClientError {
    std::uint16_t status;
    std::string body;  // the error body rendered back to compact JSON
  };
  // Answer with status 500.
  struct ServerError {
    std::uint16_t status;
    std::string body;
  };
  // Answer with any other status. The status is kept for the retry rule only; it is not part of
  // the error's texts.
  struct UnexpectedResponse {
    std::uint16_t status = 0;
  };
  // A request-side failure.
  struct Client {
    RestRequestError error;
  };
  using Kind = std::variant<ClientError, ServerError, UnexpectedResponse, Client>;

  // From any of the four variants (or a `Kind`), implicitly, so that `return
  // RestError::UnexpectedResponse{503};` reads naturally.
  template <class K>
  requires std::constructible_from<Kind, K&&> &&
      (!std::same_as<std::remove_cvref_t<K>, RestError>)RestError(K&& kind)
      : kind_(std::forward<K>(kind)) {}  // NOLINT(google-explicit-constructor)

  const Kind& kind() const { return kind_; }

  // "http {}: {}", "unexpected REST response status", or the request-side error's text.
  std::string to_string() const;
  // ClientError { status: 404, body: "..." }, UnexpectedResponse, Client(...).
  std::string debug_string() const;

 private:
  Kind kind_;
};

// What an operation was doing when it failed.
struct SdkContext {
  std::string op;
  std::string resource;

  // "{op} on {resource}".
  std::string to_string() const;
  // SdkContext { op: "...", resource: "..." }.
  std::string debug_string() const;
};

// The failed call: a gRPC error or a REST error.
using SdkErrorSource = std::variant<VcsError, RestError>;

// The service client's error as the layers above carry it: the bare error of an operation with
// the context the caller adds.
class ErrorWithContext {
 public:
  ErrorWithContext(SdkContext context, SdkErrorSource source)
      : context_(std::move(context)), source_(std::move(source)) {}
  ErrorWithContext(std::string op, std::string resource, SdkErrorSource source)
      : context_{std::move(op), std::move(resource)}, source_(std::move(source)) {}

  const SdkContext& context() const { return context_; }
  const SdkErrorSource& source() const { return source_; }
  // The gRPC status when the source is a gRPC error, else null.
  const grpc::Status* grpc_status() const;
  // Whether the source is a stale write (`VcsError::Kind::StaleWrite`).
  bool is_stale_write() const;

  // "{op} on {resource}: {source}".
  std::string to_string() const;
  // ErrorWithContext { context: SdkContext { .. }, source: Vcs(Grpc(Status { .. })) }.
  std::string debug_string() const;

 private:
  SdkContext context_;
  SdkErrorSource source_;
};

// The failure of building a `ServiceClient`. The kinds have no texts of their own; `to_string`
// shows what the failing step reported.
class ClientBuildError {
 public:
  enum class Kind { InvalidHeader, HttpClient, BaseUrl, InvalidVcsUrl, Tls };

  static ClientBuildError invalid_header() { return {Kind::InvalidHeader, ""}; }
  static ClientBuildError http_client(std::string error) {
    return {Kind::HttpClient, std::move(error)};
  }
  // A context error "parsing base url" over the URL parser's error.
  static ClientBuildError base_url(std::string parser_error) {
    return {Kind::BaseUrl, std::move(parser_error)};
  }
  static ClientBuildError invalid_vcs_url(std::string parser_error) {
    return {Kind::InvalidVcsUrl, std::move(parser_error)};
  }
  static ClientBuildError tls(std::string transport_error) {
    return {Kind::Tls, std::move(transport_error)};
  }

  Kind kind() const { return kind_; }
  // The error carried from the failing step (empty for `InvalidHeader`).
  const std::string& source() const { return source_; }

  // InvalidHeader: "invalid header value"; BaseUrl: "parsing base url"; otherwise the carried
  // error's text.
  std::string to_string() const;
  // InvalidHeader, HttpClient(..), BaseUrl(Error { context: "parsing base url", source: .. }), ...
  std::string debug_string() const;

 private:
  ClientBuildError(Kind kind, std::string source) : kind_(kind), source_(std::move(source)) {}
  Kind kind_;
  std::string source_;
};

}  // namespace tulv::client
