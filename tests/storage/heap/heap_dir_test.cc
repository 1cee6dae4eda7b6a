/*
 * Claims a heap directory with a replaced flock and checks how each errno is treated. Errors
 * meaning that locking is unsupported still give an emptied directory plus a warning, while other
 * errors make the claim fail.
 */
#include "storage/heap_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "../test_dir.h"
#include "util/log_capture.h"

namespace tulv::storage {
namespace {

namespace fs = std::filesystem;
using testing::TestDir;

constexpr const char* kNoLockWarning =
    "file system cannot lock the heap directory; using it without a lock";

// The errno is a template argument, so each instance is a plain function without captured state.
// It follows flock's convention of -1 with errno set.
template <int Err>
int failing_flock(int, int) {
  errno = Err;
  return -1;
}

// A heap on a file system without lock support still opens, emptied, with one warning.
TEST(HeapDir, UnsupportedLockingWarnsAndClaimsUnlocked) {
  struct Case {
    data::FlockFn flock;
    const char* name;
  };
  const Case cases[] = {{failing_flock<ENOLCK>, "ENOLCK"},
                        {failing_flock<ENOSYS>, "ENOSYS"},
                        {failing_flock<EOPNOTSUPP>, "EOPNOTSUPP"}};
  for (const Case& c : cases) {
    TestDir t;
    fs::create_directories(t / "heap");
    std::ofstream(t / "heap/stale.bin") << "x";
    // A new sink for each case keeps the count of one warning from including those of earlier
    // cases.
    log::CaptureSink sink;
    auto claimed = HeapDir::claim(t / "heap", {}, c.flock);
    ASSERT_TRUE(claimed) << c.name << ": " << claimed.error().to_string();
    EXPECT_EQ(claimed->path(), t / "heap") << c.name;
    EXPECT_FALSE(fs::exists(t / "heap/stale.bin")) << c.name;
    auto warnings = sink.with_message(kNoLockWarning);
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_EQ(warnings[0].level, log::Level::Warn) << c.name;
  }
}

TEST(HeapDir, OtherLockFailuresAreErrors) {
  TestDir t;
  // EIO says nothing about lock support, so going on without a lock could mean sharing a directory
  // that someone else holds.
  auto claimed = HeapDir::claim(t / "heap", {}, failing_flock<EIO>);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().to_string(), "Input/output error (os error 5)");
}

}  // namespace
}  // namespace tulv::storage
