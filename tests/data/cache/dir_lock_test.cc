/*
 * Checks the outcomes of locking a cache directory: an error, nothing because another holder has
 * it, or a lock object, which may hold no lock where the file system cannot provide one. The outer
 * result carries the error and the inner one is empty when the directory is taken, so both are
 * tested before held() is called.
 */
#include "data/cache/dir_lock.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "temp_dir.h"
#include "util/log_capture.h"

namespace tulv::data {
namespace {

using testing::TempDir;

constexpr const char* kNoLockWarning =
    "file system cannot lock the cache directory; using it without a lock";

// Fails as flock does, with errno set and -1 returned. The error is a template argument because a
// plain function of this signature has no other place to carry it.
template <int Err>
int failing_flock(int, int) {
  errno = Err;
  return -1;
}

TEST(DirLock, SecondHolderFindsTheDirectoryTakenUntilTheFirstLetsGo) {
  TempDir dir;
  auto first = DirLock::try_acquire(dir.path());
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE((*first)->held());
  auto second = DirLock::try_acquire(dir.path());
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  // Empties the inner result, which destroys the lock and frees the directory while first itself
  // lives on.
  first->reset();
  auto third = DirLock::try_acquire(dir.path());
  ASSERT_TRUE(third && *third);
}

// A file system without lock support must not keep the cache from opening.
TEST(DirLock, UnsupportedLockingWarnsAndGoesOnUnlocked) {
  struct Case {
    FlockFn flock;
    const char* name;
  };
  const Case cases[] = {{failing_flock<ENOLCK>, "ENOLCK"},
                        {failing_flock<ENOSYS>, "ENOSYS"},
                        {failing_flock<EOPNOTSUPP>, "EOPNOTSUPP"}};
  for (const Case& c : cases) {
    TempDir dir;
    log::CaptureSink sink;
    auto lock = DirLock::try_acquire(dir.path(), c.flock);
    ASSERT_TRUE(lock) << c.name << ": " << lock.error().to_string();
    ASSERT_TRUE(*lock) << c.name;
    EXPECT_FALSE((*lock)->held()) << c.name;
    auto warnings = sink.with_message(kNoLockWarning);
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_EQ(warnings[0].level, log::Level::Warn) << c.name;
    // Nothing is held, so a real lock can still be taken.
    auto real = DirLock::try_acquire(dir.path());
    EXPECT_TRUE(real && *real && (*real)->held()) << c.name;
  }
}

// EIO does not mean that locking is unsupported, so there is no unlocked fallback and no warning.
TEST(DirLock, OtherLockFailuresAreErrors) {
  TempDir dir;
  log::CaptureSink sink;
  auto lock = DirLock::try_acquire(dir.path(), failing_flock<EIO>);
  ASSERT_FALSE(lock);
  EXPECT_NE(lock.error().to_string().find("flock"), std::string::npos) << lock.error().to_string();
  EXPECT_TRUE(sink.with_message(kNoLockWarning).empty());
}

}  // namespace
}  // namespace tulv::data
