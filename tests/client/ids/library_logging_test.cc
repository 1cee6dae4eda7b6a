#include "client/library_logging.h"

#include <gmock/gmock.h>
#include <google/protobuf/stubs/logging.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/client/ids/wire_bytes.h"
#include "tulv/vcs.pb.h"
#include "util/log_capture.h"

namespace tulv::client {
namespace {

// Makes both libraries log: a direct line each, and protobuf's own complaint about a string
// that is not UTF-8.
void provoke_library_logs() {
  GOOGLE_LOG(ERROR) << "protobuf line";
  // gRPC prints nothing before it is initialised, so bring it up as a client would.
  grpc_init();
  gpr_log(GPR_ERROR, "grpc line");
  grpc_shutdown();
  vcs::TreeEntry entry;
  (void)entry.ParseFromString(wire::ld(1, "\xff\xfe"));
}

class LibraryLogging : public ::testing::Test {
 protected:
  // A fresh process per case: the silencing cannot be undone, and gRPC may run threads here.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LibraryLogging, LibrariesWriteToStandardErrorUnlessSilenced) {
  EXPECT_EXIT(
      {
        provoke_library_logs();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      ::testing::AllOf(::testing::HasSubstr("protobuf line"), ::testing::HasSubstr("grpc line"),
                       ::testing::HasSubstr("UTF-8")));
}

TEST_F(LibraryLogging, RoutedLibrariesWriteNothingAndRaiseEvents) {
  EXPECT_EXIT(
      {
        log::CaptureSink sink;
        route_library_logging();
        route_library_logging();
        provoke_library_logs();
        bool grpc_line = false;
        bool protobuf_line = false;
        bool utf8_complaint = false;
        for (const auto& e : sink.events()) {
          if (e.target == "grpc" && e.message == "grpc line" && e.level == log::Level::Warn) {
            grpc_line = true;
          }
          if (e.target == "protobuf" && e.level == log::Level::Error) {
            protobuf_line = protobuf_line || e.message == "protobuf line";
            utf8_complaint = utf8_complaint || e.message.find("UTF-8") != std::string::npos;
          }
        }
        std::exit(grpc_line && protobuf_line && utf8_complaint ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), ::testing::IsEmpty());
}

TEST(LibraryLoggingLevels, GrpcSeveritiesMapToOurLevels) {
  EXPECT_EQ(grpc_log_level(GPR_LOG_SEVERITY_ERROR), log::Level::Warn);
  EXPECT_EQ(grpc_log_level(GPR_LOG_SEVERITY_INFO), log::Level::Debug);
  EXPECT_EQ(grpc_log_level(GPR_LOG_SEVERITY_DEBUG), log::Level::Trace);
}

}  // namespace
}  // namespace tulv::client
