#include "util/fault.h"

#include <gtest/gtest.h>

namespace tulv::util {
namespace {

TEST(Fault, SystemTextWrapsTheErrorText) {
  EXPECT_EQ(Fault::system("disk full").to_string(), "system error: disk full");
}

TEST(Fault, InternalTextNamesTheCallersLocation) {
  const auto line = __LINE__ + 1;
  Fault f = Fault::internal("repo state not initialized");
  EXPECT_EQ(f.kind(), Fault::Kind::Internal);
  EXPECT_TRUE(f.location().find("fault_test.cc:" + std::to_string(line) + ":") != std::string::npos)
      << f.location();
  EXPECT_EQ(f.to_string(),
            "internal tulv bug: repo state not initialized (at " + f.location() + ")");
}

// Both kinds show the error and the place it was raised or converted, in parentheses; only the
// internal kind shows the place in its text.
TEST(Fault, DebugFormShowsKindThenErrorAndLocationInParentheses) {
  const auto line = __LINE__ + 1;
  const Fault system = Fault::system("disk \"full\"");
  const Fault internal = Fault::internal("guard missing");
  const std::string site = "fault_test.cc:" + std::to_string(line) + ":";
  EXPECT_NE(system.location().find(site), std::string::npos) << system.location();
  EXPECT_EQ(system.debug_string(), "System(\"disk \\\"full\\\"\", " + system.location() + ")");
  EXPECT_EQ(internal.debug_string(), "Internal(\"guard missing\", " + internal.location() + ")");
  EXPECT_EQ(system.to_string(), "system error: disk \"full\"");
}

}  // namespace
}  // namespace tulv::util
