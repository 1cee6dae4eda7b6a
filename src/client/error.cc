/*
 * Builds the client's error values and renders each in two forms: `to_string` for a readable
 * message and `debug_string` for a structured dump. Static factories fix an error's kind when it
 * is made, and for the REST and client-build errors both text functions later switch on that kind
 * to decide which stored strings appear. gRPC failures keep their whole status, whose code is
 * looked up in one table for its name and description. `ErrorWithContext` sits on top: it renders
 * its context, then asks the gRPC or REST error inside it for the matching form.
 */
#include "client/error.h"

#include <fmt/format.h>

#include <array>

namespace tulv::client {
namespace {

struct CodeInfo {
  std::string_view name;
  std::string_view description;
};

// Indexed by the numeric value of `grpc::StatusCode`, 0 to 16, so the order is part of the data:
// ABORTED is 10 and must find "Aborted" at index 10. Moving a row would mislabel codes without any
// compile error.
constexpr std::array<CodeInfo, 17> kCodes = {{
    {"Ok", "The operation completed successfully"},
    {"Cancelled", "The operation was cancelled"},
    {"Unknown", "Unknown error"},
    {"InvalidArgument", "Client specified an invalid argument"},
    {"DeadlineExceeded", "Deadline expired before operation could complete"},
    {"NotFound", "Some requested entity was not found"},
    {"AlreadyExists", "Some entity that we attempted to create already exists"},
    {"PermissionDenied", "The caller does not have permission to execute the specified operation"},
    {"ResourceExhausted", "Some resource has been exhausted"},
    {"FailedPrecondition", "The system is not in a state required for the operation's execution"},
    {"Aborted", "The operation was aborted"},
    {"OutOfRange", "Operation was attempted past the valid range"},
    {"Unimplemented", "Operation is not implemented or not supported"},
    {"Internal", "Internal error"},
    {"Unavailable", "The service is currently unavailable"},
    {"DataLoss", "Unrecoverable data loss or corruption"},
    {"Unauthenticated", "The request does not have valid authentication credentials"},
}};

const CodeInfo& code_info(grpc::StatusCode code) {
  // A negative code wraps to a huge index in this cast, so the one upper-bound test below catches
  // it as well.
  auto index = static_cast<std::size_t>(code);
  // Codes outside the standard set are reported as Unknown, as gRPC itself maps them.
  return index < kCodes.size() ? kCodes[index] : kCodes[2];
}

// Renders bytes as a list of decimal numbers: "ab" gives [97, 98] and empty input gives []. Status
// details may be binary, so they are not printed as text.
std::string bytes_list(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    // Without the cast, byte 0xff would print as -1 where `char` is signed, instead of 255.
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  out += "]";
  return out;
}

}  // namespace

std::string_view grpc_code_name(grpc::StatusCode code) { return code_info(code).name; }

std::string_view grpc_code_description(grpc::StatusCode code) {
  return code_info(code).description;
}

// Wraps text in double quotes and escapes quotes, backslashes and ASCII control characters, so a
// multi-line message stays on one line. Bytes from 0x80 up pass through unchanged, which leaves
// UTF-8 sequences intact.
std::string quoted(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes add more and may make the string grow.
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        // Compares the unsigned value: as a signed `char`, a UTF-8 byte would be negative and be
        // escaped as if it were a control character.
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// An empty message is left out altogether, so a bare NOT_FOUND reads: code: 'Some requested entity
// was not found'.
std::string status_text(const grpc::Status& status) {
  std::string out = fmt::format("code: '{}'", grpc_code_description(status.error_code()));
  if (!status.error_message().empty()) {
    out += ", message: ";
    out += tulv::client::quoted(status.error_message());
  }
  return out;
}

// Unlike `status_text`, prints the message even when empty, as "". The metadata and source parts
// are constant text, not read from the status.
std::string status_debug(const grpc::Status& status) {
  return fmt::format(
      "Status {{ code: {}, message: {}, details: {}, metadata: {{}}, source: None }}",
      grpc_code_name(status.error_code()), tulv::client::quoted(status.error_message()),
      bytes_list(status.error_details()));
}

VcsError VcsError::grpc(grpc::Status status) {
  return VcsError(Kind::Grpc, std::make_shared<const grpc::Status>(std::move(status)));
}

// Uses the same code and phrase that `write_failure` looks for, so a stale write made here and one
// recognised from a received status look alike. An empty detail leaves the phrase without a
// trailing colon.
VcsError VcsError::stale_write(std::string_view detail) {
  std::string message(kStaleWriteMessage);
  if (!detail.empty()) fmt::format_to(std::back_inserter(message), ": {}", detail);
  return VcsError(Kind::StaleWrite, std::make_shared<const grpc::Status>(grpc::StatusCode::ABORTED,
                                                                         std::move(message)));
}

// Both conditions count: ABORTED alone can have other causes, and the phrase under another code
// stays a plain gRPC error. The phrase may stand anywhere in the message, so text added around it
// does no harm.
VcsError VcsError::write_failure(grpc::Status status) {
  // Must be worked out before the status is moved into the shared pointer below.
  const bool stale =
      status.error_code() == grpc::StatusCode::ABORTED &&
      std::string_view(status.error_message()).find(kStaleWriteMessage) != std::string_view::npos;
  return VcsError(stale ? Kind::StaleWrite : Kind::Grpc,
                  std::make_shared<const grpc::Status>(std::move(status)));
}

std::string VcsError::to_string() const { return status_text(*status_); }

// The kind is not consulted, so a stale write also prints as Grpc(...).
std::string VcsError::debug_string() const { return "Grpc(" + status_debug(*status_) + ")"; }

// The initialisers of these factories are kind, detail, path and the timeout-or-connect flag. What
// the detail holds depends on the kind; here it is text already in debug form, which
// `debug_string` therefore inserts without quoting again.
RestRequestError RestRequestError::validation(std::string errors_debug) {
  return {Kind::Validation, std::move(errors_debug), "", false};
}

RestRequestError RestRequestError::url_cannot_be_base() {
  return {Kind::UrlCannotBeBase, "", "", false};
}

RestRequestError RestRequestError::http(std::string client_text, bool timeout_or_connect) {
  return {Kind::Http, std::move(client_text), "", timeout_or_connect};
}

RestRequestError RestRequestError::body_read(std::string client_text, bool timeout_or_connect) {
  return {Kind::BodyRead, std::move(client_text), "", timeout_or_connect};
}

// The arguments are stored in the opposite order, inner text as the detail and then the path. Both
// are strings, so a mix-up would still compile.
RestRequestError RestRequestError::deserialization(std::string path, std::string inner) {
  return {Kind::Deserialization, std::move(inner), std::move(path), false};
}

RestRequestError RestRequestError::repeated_cursor(std::string cursor) {
  return {Kind::RepeatedCursor, std::move(cursor), "", false};
}

// A validation failure shows only its fixed phrase here; the individual errors appear in
// `debug_string`.
std::string RestRequestError::to_string() const {
  switch (kind_) {
    case Kind::Validation:
      return "parameter validation";
    case Kind::UrlCannotBeBase:
      return "URL cannot be a base";
    case Kind::Http:
    case Kind::BodyRead:
      return detail_;
    case Kind::Deserialization:
      return fmt::format("JSON deserialization error at path '{}': {}", path_, detail_);
    case Kind::RepeatedCursor:
      return fmt::format("listing cursor repeats one already sent: {}",
                         tulv::client::quoted(detail_));
  }
  // Reached only if the kind matches no case above.
  return detail_;
}

std::string RestRequestError::debug_string() const {
  switch (kind_) {
    case Kind::Validation:
      return fmt::format("Validation(Error {{ context: {}, source: {} }})",
                         tulv::client::quoted("parameter validation"), detail_);
    case Kind::UrlCannotBeBase:
      return "UrlCannotBeBase";
    case Kind::Http:
      return fmt::format("Http({})", tulv::client::quoted(detail_));
    case Kind::BodyRead:
      return fmt::format("BodyReadError({})", tulv::client::quoted(detail_));
    case Kind::Deserialization:
      return fmt::format("DeserializationError {{ path: {}, inner: {} }}",
                         tulv::client::quoted(path_), tulv::client::quoted(detail_));
    case Kind::RepeatedCursor:
      return fmt::format("RepeatedCursor({})", tulv::client::quoted(detail_));
  }
  return detail_;
}

// The visitor needs an overload for every alternative of the variant, so adding one without its
// text fails to compile. Bodies go in raw here, line breaks included, while `debug_string` quotes
// them.
std::string RestError::to_string() const {
  struct Visitor {
    std::string operator()(const ClientError& e) const {
      return fmt::format("http {}: {}", e.status, e.body);
    }
    std::string operator()(const ServerError& e) const {
      return fmt::format("http {}: {}", e.status, e.body);
    }
    std::string operator()(const UnexpectedResponse&) const {
      return "unexpected REST response status";
    }
    std::string operator()(const Client& e) const { return e.error.to_string(); }
  };
  return std::visit(Visitor{}, kind_);
}

std::string RestError::debug_string() const {
  struct Visitor {
    std::string operator()(const ClientError& e) const {
      return fmt::format("ClientError {{ status: {}, body: {} }}", e.status,
                         tulv::client::quoted(e.body));
    }
    std::string operator()(const ServerError& e) const {
      return fmt::format("ServerError {{ status: {}, body: {} }}", e.status,
                         tulv::client::quoted(e.body));
    }
    std::string operator()(const UnexpectedResponse&) const { return "UnexpectedResponse"; }
    std::string operator()(const Client& e) const {
      return "Client(" + e.error.debug_string() + ")";
    }
  };
  return std::visit(Visitor{}, kind_);
}

std::string SdkContext::to_string() const { return fmt::format("{} on {}", op, resource); }

std::string SdkContext::debug_string() const {
  return fmt::format("SdkContext {{ op: {}, resource: {} }}", tulv::client::quoted(op),
                     tulv::client::quoted(resource));
}

// Null when the source is a REST error. Otherwise the pointer borrows the status held by this
// error, so use it only while the error lives.
const grpc::Status* ErrorWithContext::grpc_status() const {
  if (const auto* vcs = std::get_if<VcsError>(&source_)) return &vcs->status();
  return nullptr;
}

// A REST source is never a stale write.
bool ErrorWithContext::is_stale_write() const {
  const auto* vcs = std::get_if<VcsError>(&source_);
  return vcs != nullptr && vcs->is_stale_write();
}

// The generic lambda works because both kinds of source offer `to_string`. With op "read" and
// resource "main", the result starts with "read on main: ".
std::string ErrorWithContext::to_string() const {
  std::string source = std::visit([](const auto& e) { return e.to_string(); }, source_);
  return fmt::format("{}: {}", context_.to_string(), source);
}

std::string ErrorWithContext::debug_string() const {
  std::string source;
  if (const auto* vcs = std::get_if<VcsError>(&source_)) {
    source = "Vcs(" + vcs->debug_string() + ")";
  } else {
    // Relies on `RestError` being the only other alternative: `std::get` throws
    // `std::bad_variant_access` for anything else.
    source = "Rest(" + std::get<RestError>(source_).debug_string() + ")";
  }
  return fmt::format("ErrorWithContext {{ context: {}, source: {} }}", context_.debug_string(),
                     source);
}

// A bad header or base URL gives only a fixed phrase, without the stored source text. The other
// kinds return that text as it is.
std::string ClientBuildError::to_string() const {
  switch (kind_) {
    case Kind::InvalidHeader:
      return "invalid header value";
    case Kind::BaseUrl:
      return "parsing base url";
    case Kind::HttpClient:
    case Kind::InvalidVcsUrl:
    case Kind::Tls:
      return source_;
  }
  return source_;
}

std::string ClientBuildError::debug_string() const {
  switch (kind_) {
    // The source text is left out of this form too, so neither form shows it for an invalid
    // header.
    case Kind::InvalidHeader:
      return "InvalidHeader";
    case Kind::HttpClient:
      return fmt::format("HttpClient({})", tulv::client::quoted(source_));
    case Kind::BaseUrl:
      return fmt::format("BaseUrl(Error {{ context: {}, source: {} }})",
                         tulv::client::quoted("parsing base url"), tulv::client::quoted(source_));
    case Kind::InvalidVcsUrl:
      return fmt::format("InvalidVcsUrl({})", tulv::client::quoted(source_));
    case Kind::Tls:
      return fmt::format("Tls({})", tulv::client::quoted(source_));
  }
  return source_;
}

}  // namespace tulv::client
