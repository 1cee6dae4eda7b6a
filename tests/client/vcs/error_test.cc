/*
 * Pins the texts that client errors produce and the rule that tells a stale write from other
 * failures. Status text is a description looked up by gRPC code plus the quoted message, and
 * ErrorWithContext puts operation and resource in front of its source, a VcsError or a RestError.
 * Staleness is settled when the VcsError is built, by write_failure or stale_write, and survives
 * wrapping. The tests share no state, so their order is free.
 */
#include "client/error.h"

#include <gtest/gtest.h>

namespace tulv::client {
namespace {

TEST(ErrorText, StatusShowsDescriptionAndQuotedMessage) {
  EXPECT_EQ(status_text(grpc::Status(grpc::INTERNAL, "server returned empty change")),
            "code: 'Internal error', message: \"server returned empty change\"");
  // An empty message drops the whole message part with its comma, instead of printing empty
  // quotes.
  EXPECT_EQ(status_text(grpc::Status(grpc::UNAVAILABLE, "")),
            "code: 'The service is currently unavailable'");
  // The message is escaped as in a literal: quote, backslash and newline get a backslash, and the
  // byte 0x01 is written by its number in braces.
  EXPECT_EQ(status_text(grpc::Status(grpc::NOT_FOUND, "a \"b\"\\\n\x01")),
            "code: 'Some requested entity was not found', message: \"a \\\"b\\\"\\\\\\n\\u{1}\"");
}

TEST(ErrorText, EveryCodeHasItsDescription) {
  // Indexed by the numeric code, so the order must follow grpc::StatusCode, from OK at 0 to
  // UNAUTHENTICATED at 16.
  const char* descriptions[] = {
      "The operation completed successfully",
      "The operation was cancelled",
      "Unknown error",
      "Client specified an invalid argument",
      "Deadline expired before operation could complete",
      "Some requested entity was not found",
      "Some entity that we attempted to create already exists",
      "The caller does not have permission to execute the specified operation",
      "Some resource has been exhausted",
      "The system is not in a state required for the operation's execution",
      "The operation was aborted",
      "Operation was attempted past the valid range",
      "Operation is not implemented or not supported",
      "Internal error",
      "The service is currently unavailable",
      "Unrecoverable data loss or corruption",
      "The request does not have valid authentication credentials",
  };
  for (int c = 0; c <= 16; ++c) {
    EXPECT_EQ(grpc_code_description(static_cast<grpc::StatusCode>(c)), descriptions[c]);
  }
}

// The service says a write is stale only in its text; the client reads it once, at the write's
// answer, and from then on the error is told by its kind.
TEST(StaleWrite, TheWriteAnswerWithTheLastOpIdTextIsTypedStale) {
  struct Case {
    const char* what;
    grpc::Status status;
    bool stale;
  };
  const std::string text(kStaleWriteMessage);
  // A row is stale when the code is ABORTED and the whole text occurs anywhere in the message,
  // matched by case. The first two rows meet this; the others break a condition, such as the
  // message that is one character short.
  const Case kCases[] = {
      {"exact text", grpc::Status(grpc::ABORTED, text), true},
      {"text inside a longer message", grpc::Status(grpc::ABORTED, "rejected: " + text + " (7)"),
       true},
      {"other code", grpc::Status(grpc::FAILED_PRECONDITION, text), false},
      {"shorter message", grpc::Status(grpc::ABORTED, text.substr(0, text.size() - 1)), false},
      {"other case", grpc::Status(grpc::ABORTED, "Expected" + text.substr(8)), false},
      {"other failure", grpc::Status(grpc::UNAVAILABLE, "gone"), false},
  };
  for (const Case& c : kCases) {
    VcsError error = VcsError::write_failure(c.status);
    EXPECT_EQ(error.is_stale_write(), c.stale) << c.what;
    // The status is passed on as the service sent it.
    EXPECT_EQ(error.code(), c.status.error_code()) << c.what;
    EXPECT_EQ(error.message(), c.status.error_message()) << c.what;
    EXPECT_EQ(ErrorWithContext("modify_file", "a", error).is_stale_write(), c.stale) << c.what;
  }
  // Any other call's ABORTED with the same text is no stale write.
  EXPECT_FALSE(VcsError::grpc(grpc::ABORTED, text).is_stale_write());
  // Status 409 with the same text is no stale write either: a RestError source never went through
  // write_failure.
  EXPECT_FALSE(
      ErrorWithContext("get_repo", "acme/site", RestError(RestError::ClientError{409, text}))
          .is_stale_write());
}

TEST(StaleWrite, OurOwnRefusalReadsAsTheServicesWithItsReason) {
  // The client's own refusal takes the service's code and text, so callers can test is_stale_write
  // without knowing who refused.
  VcsError bare = VcsError::stale_write();
  EXPECT_TRUE(bare.is_stale_write());
  EXPECT_EQ(bare.code(), grpc::ABORTED);
  EXPECT_EQ(bare.message(), kStaleWriteMessage);
  VcsError with_reason = VcsError::stale_write("another writer changed 'a/b'");
  EXPECT_EQ(with_reason.message(),
            std::string(kStaleWriteMessage) + ": another writer changed 'a/b'");
  // Rebuilding from the status through plain grpc gives the same debug text, so debug_string
  // cannot tell the stale kind; is_stale_write must be asked.
  EXPECT_EQ(with_reason.debug_string(), VcsError::grpc(with_reason.status()).debug_string());
}

TEST(ErrorText, ContextWrapsOpResourceAndSource) {
  ErrorWithContext e("get_commit", "abc in org/repo",
                     VcsError::grpc(grpc::UNAVAILABLE, "try later"));
  EXPECT_EQ(e.to_string(),
            "get_commit on abc in org/repo: code: 'The service is currently unavailable', "
            "message: \"try later\"");
  EXPECT_EQ(e.debug_string(),
            "ErrorWithContext { context: SdkContext { op: \"get_commit\", resource: \"abc in "
            "org/repo\" }, source: Vcs(Grpc(Status { code: Unavailable, message: \"try later\", "
            "details: [], metadata: {}, source: None })) }");
  // ASSERT rather than EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(e.grpc_status(), nullptr);
  EXPECT_EQ(e.grpc_status()->error_code(), grpc::UNAVAILABLE);
}

TEST(ErrorText, RestErrorsShowTheirVariantTexts) {
  struct Case {
    RestError error;
    const char* text;
    const char* debug;
  };
  // to_string shows a body as received, while debug_string escapes its quotes. UnexpectedResponse
  // is built with 503 but shows it in neither form.
  const Case cases[] = {
      {RestError::ClientError{404, R"({"error":{"code":"x","message":"m","details":null}})"},
       R"(http 404: {"error":{"code":"x","message":"m","details":null}})",
       R"(ClientError { status: 404, body: "{\"error\":{\"code\":\"x\",\"message\":\"m\",\"details\":null}}" })"},
      {RestError::ServerError{500, "{}"}, "http 500: {}",
       R"(ServerError { status: 500, body: "{}" })"},
      {RestError::UnexpectedResponse{503}, "unexpected REST response status", "UnexpectedResponse"},
      {RestError::Client{RestRequestError::url_cannot_be_base()}, "URL cannot be a base",
       "Client(UrlCannotBeBase)"},
      {RestError::Client{RestRequestError::deserialization("repo.tags", "missing field `tags`")},
       "JSON deserialization error at path 'repo.tags': missing field `tags`",
       R"(Client(DeserializationError { path: "repo.tags", inner: "missing field `tags`" }))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
  ErrorWithContext wrapped("list_repos", "org", RestError(RestError::UnexpectedResponse{418}));
  EXPECT_EQ(wrapped.to_string(), "list_repos on org: unexpected REST response status");
  // A REST source has no gRPC status, so the pointer is null and callers must check it.
  EXPECT_EQ(wrapped.grpc_status(), nullptr);
}

TEST(ErrorText, BuildErrorBaseUrlReadsAsItsContext) {
  auto e = ClientBuildError::base_url("relative URL without a base");
  EXPECT_EQ(e.kind(), ClientBuildError::Kind::BaseUrl);
  // The text names just the failed step; the parser's reason has to be fetched through source().
  EXPECT_EQ(e.to_string(), "parsing base url");
  EXPECT_EQ(e.source(), "relative URL without a base");
}

}  // namespace
}  // namespace tulv::client
