/*
 * Checks how the outcome of one gRPC attempt is rewritten before anything acts on it, and that the
 * retry decision made on the rewritten code comes out as intended. Both code and message of the
 * input matter to the result.
 */
#include <gtest/gtest.h>

#include "client/call.h"
#include "client/retry.h"

namespace tulv::client {
namespace {

// gRPC's own statuses for failures it detects, as this client reports them.
TEST(AttemptStatus, GrpcOwnStatusesReadAsThisClientReportsThem) {
  struct Case {
    grpc::Status in;
    grpc::StatusCode code;
    const char* message;
  };
  // The first two rows share a code and differ in their message: the size failure becomes
  // OUT_OF_RANGE, while a quota passes unchanged. A missing response becomes INTERNAL under either
  // code. The checks after the loop pick rows 0 and 4 by position, so a new row belongs at the
  // end.
  const Case cases[] = {
      {grpc::Status(grpc::RESOURCE_EXHAUSTED,
                    "Received message larger than max (4194305 vs. 4194304)"),
       grpc::OUT_OF_RANGE, "Received message larger than max (4194305 vs. 4194304)"},
      {grpc::Status(grpc::RESOURCE_EXHAUSTED, "quota"), grpc::RESOURCE_EXHAUSTED, "quota"},
      {grpc::Status(grpc::INTERNAL, "No message returned for unary request"), grpc::INTERNAL,
       "Missing response message."},
      {grpc::Status(grpc::UNIMPLEMENTED, "No message returned for unary request"), grpc::INTERNAL,
       "Missing response message."},
      {grpc::Status(grpc::UNAVAILABLE, "Received http2 header with status: 503"), grpc::UNAVAILABLE,
       "grpc-status header missing, mapped from HTTP status code 503"},
      {grpc::Status(grpc::UNIMPLEMENTED, "Received http2 header with status: 404"),
       grpc::UNIMPLEMENTED, "grpc-status header missing, mapped from HTTP status code 404"},
      {grpc::Status(grpc::NOT_FOUND, "no such thing"), grpc::NOT_FOUND, "no such thing"},
  };
  for (const Case& c : cases) {
    grpc::Status out = attempt_status(c.in);
    EXPECT_EQ(out.error_code(), c.code) << c.in.error_message();
    EXPECT_EQ(out.error_message(), c.message);
  }
  // The oversized answer is no longer a retried code; a gateway's 503 still is.
  EXPECT_FALSE(is_transient_grpc(attempt_status(cases[0].in).error_code()));
  EXPECT_TRUE(is_transient_grpc(attempt_status(cases[4].in).error_code()));
}

}  // namespace
}  // namespace tulv::client
