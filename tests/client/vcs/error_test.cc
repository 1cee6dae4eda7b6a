#include "client/error.h"

#include <gtest/gtest.h>

namespace tulv::client {
namespace {

TEST(ErrorText, StatusShowsDescriptionAndQuotedMessage) {
  EXPECT_EQ(status_text(grpc::Status(grpc::INTERNAL, "server returned empty change")),
            "code: 'Internal error', message: \"server returned empty change\"");
  EXPECT_EQ(status_text(grpc::Status(grpc::UNAVAILABLE, "")),
            "code: 'The service is currently unavailable'");
  EXPECT_EQ(status_text(grpc::Status(grpc::NOT_FOUND, "a \"b\"\\\n\x01")),
            "code: 'Some requested entity was not found', message: \"a \\\"b\\\"\\\\\\n\\u{1}\"");
}

TEST(ErrorText, EveryCodeHasItsDescription) {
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
  ASSERT_NE(e.grpc_status(), nullptr);
  EXPECT_EQ(e.grpc_status()->error_code(), grpc::UNAVAILABLE);
}

TEST(ErrorText, RestErrorsShowTheirVariantTexts) {
  struct Case {
    RestError error;
    const char* text;
    const char* debug;
  };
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
  EXPECT_EQ(wrapped.grpc_status(), nullptr);
}

TEST(ErrorText, BuildErrorBaseUrlReadsAsItsContext) {
  auto e = ClientBuildError::base_url("relative URL without a base");
  EXPECT_EQ(e.kind(), ClientBuildError::Kind::BaseUrl);
  EXPECT_EQ(e.to_string(), "parsing base url");
  EXPECT_EQ(e.source(), "relative URL without a base");
}

}  // namespace
}  // namespace tulv::client
