/*
 * Fixes the exact wording of the storage errors and the debug names of open flags and inode kinds.
 * Errors are layered: an IoError or a wrong node kind sits inside an EphemeralHeapError, and an
 * FsError or a fault inside a WalError, and both outer types convert to FsError. The tests check
 * the display text, the debug text and what survives that conversion. A fault also records where
 * it was raised, so expected strings are built from the fault's own location or from __LINE__.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "storage/ephemeral_error.h"
#include "storage/fs_error.h"
#include "storage/inode_kind.h"
#include "storage/io_error.h"
#include "storage/open_flags.h"
#include "storage/wal_error.h"

namespace tulv::storage {
namespace {

TEST(FsError, DisplayAndDebugFormsMatchTable) {
  struct Case {
    FsError error;
    const char* text;
    std::string debug;
  };
  // Raised once and reused, because its debug text contains the place where it was raised; a
  // second fault made in the table would carry another one.
  const util::Fault disk = util::Fault::system("disk on fire");
  // The display text and the debug text may order their parts differently: PathNotFound shows the
  // name first when displayed but lists the parent first in debug form.
  const Case cases[] = {
      {FsError::NotRepoInterior{7}, "inode 7 is not a repo child", "NotRepoInterior(7)"},
      {FsError::OutsideRepoInterior{8}, "inode 8 is outside any repo interior",
       "OutsideRepoInterior(8)"},
      {FsError::PathNotFound{3, "a.txt"}, "'a.txt' not found in inode 3",
       "PathNotFound { parent: 3, name: \"a.txt\" }"},
      {FsError::NotEmpty{4, "d"}, "'d' in inode 4 is not empty",
       "NotEmpty { parent: 4, name: \"d\" }"},
      {FsError::SymlinkLoop{}, "symlink loop", "SymlinkLoop"},
      {FsError::IsDirectory{5}, "inode 5 is a directory", "IsDirectory(5)"},
      {FsError::NotDirectory{6}, "inode 6 is not a directory", "NotDirectory(6)"},
      {FsError::Unsupported{"link"}, "'link' is not supported", "Unsupported(\"link\")"},
      {FsError::Posix{22}, "posix errno 22", "Posix(22)"},
      {FsError::NotMounted{"A", "R"},
       "repo 'A/R' is not mounted; run `tulv repo open R --org A` to mount",
       "NotMounted { org: \"A\", repo: \"R\" }"},
      {FsError::Stale{9}, "inode 9 is stale (detached)", "Stale { addr: 9 }"},
      {FsError::StaleWrite{}, "write is stale because the change was updated by another writer",
       "StaleWrite"},
      {FsError::InvalidArgument{"bad"}, "invalid argument: bad", "InvalidArgument(\"bad\")"},
      {disk, "system error: disk on fire",
       "Fault(System(\"disk on fire\", " + disk.location() + "))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(FsError, DataErrorTextIsShownUnchanged) {
  data::DataError inner = data::DataError::repo_not_found("acme", "web");
  FsError e(inner);
  EXPECT_EQ(e.to_string(), inner.to_string());
  // The debug form wraps the inner error in its variant name, while the display text passes
  // through without a prefix.
  EXPECT_EQ(e.debug_string(), "Data(" + inner.debug_string() + ")");
}

TEST(FsError, InternalFaultNamesItsRaisingSite) {
  FsError e = FsError::internal("boom");
  // Refers to the line just above, so the internal() call and this line must stay adjacent.
  const int line = __LINE__ - 1;
  std::string text = e.to_string();
  EXPECT_TRUE(text.starts_with("internal tulv bug: boom (at ")) << text;
  // Only the file name and line are searched for, so the directory part of the recorded path does
  // not matter.
  EXPECT_NE(text.find(std::string("errors_test.cc:") + std::to_string(line) + ":"),
            std::string::npos)
      << text;
}

TEST(EphemeralHeapError, ConvertsToInternalOrSystemFault) {
  EphemeralHeapError wrong = EphemeralHeapError::WrongNodeKind{};
  FsError internal = wrong.into_ll_error();
  ASSERT_TRUE(internal.get_if<util::Fault>());
  // A wrong node kind counts as a bug in the program and becomes an internal fault, while the I/O
  // error below becomes a system fault.
  EXPECT_EQ(internal.get_if<util::Fault>()->kind(), util::Fault::Kind::Internal);
  EXPECT_TRUE(internal.to_string().starts_with(
      "internal tulv bug: ephemeral heap: wrong node kind for operation (at "));

  // An operating system error carries its number and the system's message: ENOSPC is 28 on Linux
  // and macOS. An error made with other() has only its text.
  EphemeralHeapError heap(IoError::os(ENOSPC));
  EXPECT_EQ(heap.to_string(), "No space left on device (os error 28)");
  EXPECT_EQ(heap.debug_string(), "Heap(Os { code: 28, message: \"No space left on device\" })");
  EXPECT_EQ(heap.into_ll_error().to_string(),
            "system error: No space left on device (os error 28)");
  EXPECT_EQ(EphemeralHeapError(IoError::other("mmap heap OOM after grow")).debug_string(),
            "Heap(Other(\"mmap heap OOM after grow\"))");
}

TEST(WalError, DebugFormNamesVariantAndIntoFsErrorKeepsBackendUnchanged) {
  WalError backend(FsError(FsError::StaleWrite{}));
  EXPECT_EQ(backend.debug_string(), "Backend(StaleWrite)");
  // A backend error comes back without its wrapper, so a caller still sees StaleWrite itself and
  // can tell it from a fault.
  EXPECT_EQ(backend.into_fs_error().debug_string(), "StaleWrite");
  const util::Fault x = util::Fault::system("x");
  WalError fault(x);
  EXPECT_EQ(fault.debug_string(), "Fault(System(\"x\", " + x.location() + "))");
  EXPECT_EQ(fault.into_fs_error().to_string(), "system error: x");
}

TEST(OpenFlags, DebugFormListsNamesInOrderThenUnnamedBits) {
  struct Case {
    std::uint32_t bits;
    const char* want;
  };
  // 0x601 sets the bits 0x400, 0x200 and 0x1, which give three names. 0x10000 has no name and is
  // printed in hex after the named flags. With no bit set the text is 0x0 and not empty. The last
  // value sets eleven bits and yields eleven names.
  const Case cases[] = {
      {0x601, "OpenFlags(WRONLY | TRUNC | CREAT)"},
      {0x10000, "OpenFlags(0x10000)"},
      {0x10001, "OpenFlags(WRONLY | 0x10000)"},
      {0, "OpenFlags(0x0)"},
      {0x1500F8E,
       "OpenFlags(RDWR | APPEND | TRUNC | CREAT | EXCL | NONBLOCK | SYNC | DSYNC | "
       "NOFOLLOW | CLOEXEC | DIRECTORY)"},
  };
  for (const Case& c : cases) EXPECT_EQ(OpenFlags(c.bits).debug_string(), c.want) << c.bits;
  EXPECT_TRUE(OpenFlags(0x601).contains(OpenFlags::TRUNC));
  EXPECT_FALSE(OpenFlags(0x601).contains(OpenFlags::APPEND));
}

TEST(InodeKind, DebugNamesAndValues) {
  EXPECT_EQ(inode_kind_name(InodeKind::File), "File");
  EXPECT_EQ(inode_kind_name(InodeKind::Directory), "Directory");
  EXPECT_EQ(inode_kind_name(InodeKind::Symlink), "Symlink");
  // Pins the number behind the name as well, so reordering the enumerators would be noticed.
  EXPECT_EQ(static_cast<int>(InodeKind::Symlink), 2);
}

}  // namespace
}  // namespace tulv::storage
