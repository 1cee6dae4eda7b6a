/*
 * Checks the conversion of inode attributes to file stats: one kind flag set out of three,
 * permission bits and size carried over, and the modification time given in milliseconds,
 * fractions included.
 */
#include "napi/file_stats.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tulv::napi {
namespace {

using inode::InodeAttr;
using inode::InodeKind;
using inode::WallTime;

InodeAttr attr(InodeKind kind, std::uint16_t perm, std::uint64_t size, WallTime mtime) {
  InodeAttr a;
  a.itype = kind;
  a.perm = perm;
  a.size = size;
  // Differs from each mtime in the table, so taking the wrong time would show up as 7000.
  a.crtime = WallTime{} + std::chrono::seconds(7);
  a.mtime = mtime;
  return a;
}

TEST(FileStats, CarriesKindPermissionBitsSizeAndModificationTime) {
  const WallTime epoch{};
  struct Case {
    InodeAttr attr;
    FileStats stats;
  };
  // 2^53 + 1 lies halfway between two doubles and rounds to the even one, 2^53.
  const Case cases[] = {
      {attr(InodeKind::File, 0644, 2, epoch + std::chrono::milliseconds(1500)),
       {true, false, false, 0644, 2, 1500}},
      {attr(InodeKind::Directory, 0755, 0, epoch + std::chrono::seconds(1)),
       {false, true, false, 0755, 0, 1000}},
      {attr(InodeKind::Symlink, 0777, 5, epoch + std::chrono::nanoseconds(1)),
       {false, false, true, 0777, 5, 1 / 1e9 * 1000}},
      // Before the epoch reads as 0; a size past 2^53 is the nearest double.
      {attr(InodeKind::File, 0644, (1ULL << 53) + 1, epoch - std::chrono::seconds(1)),
       {true, false, false, 0644, 9007199254740992.0, 0}},
      {attr(InodeKind::File, 0644, 0, epoch - std::chrono::nanoseconds(1)),
       {true, false, false, 0644, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(file_stats(c.attr), c.stats);
}

}  // namespace
}  // namespace tulv::napi
