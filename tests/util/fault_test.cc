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
  EXPECT_TRUE(f.location().find("fault_test.cc:" + std::to_string(line) + ":") !=
              std::string::npos)
      << f.location();
  EXPECT_EQ(f.to_string(),
            "internal tulv bug: repo state not initialized (at " + f.location() + ")");
}

}  // namespace
}  // namespace tulv::util
