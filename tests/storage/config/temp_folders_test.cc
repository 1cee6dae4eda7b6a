/*
 * Checks how leftover temporary folders are recognised by name and removed. temp_folder_owner
 * reads the owning process id out of a folder name; the sweep at start removes folders whose owner
 * has ended, and the one at exit removes the folders of one given process. The tests need pids of
 * known state: a reaped child for a process that is gone, and this process and its parent for two
 * that are running. Both sweeps are pointed at a test directory, so real temporary folders are not
 * touched.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "../test_dir.h"
#include "storage/temp_path.h"

namespace tulv::storage {
namespace {

using testing::TestDir;

// The id of a process that has ended and been reaped.
long gone_pid() {
  const pid_t child = ::fork();
  // _exit ends the child without running exit handlers or flushing buffers inherited from the test
  // runner.
  if (child == 0) ::_exit(0);
  // The child has to be reaped: until then it keeps its pid as a zombie and would still look like
  // an existing process.
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

void make_folder(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  // A file inside means that removing the folder has to be recursive.
  std::ofstream(dir / "chunk_0.bin") << "bytes";
}

TEST(TempFolders, OnlyTheModulesOwnNamePatternNamesAnOwner) {
  struct Case {
    std::string name;
    std::optional<long> owner;
  };
  // A match needs the ephemeral or wal prefix, a pid and a sequence number, both made of digits
  // only, and nothing after them. "tulvfs-wal-42-17" gives 42. The rows with a sign or a space
  // cover text that a lenient number parser would accept.
  const Case cases[] = {
      {"tulvfs-ephemeral-123-0", 123},    {"tulvfs-wal-42-17", 42},
      {"tulvfs-wal-42", std::nullopt},    {"tulvfs-wal-42-", std::nullopt},
      {"tulvfs-wal--1", std::nullopt},    {"tulvfs-wal-x-1", std::nullopt},
      {"tulvfs-wal-4 2-1", std::nullopt}, {"tulvfs-wal-+4-1", std::nullopt},
      {"tulvfs-wal-4-1-2", std::nullopt}, {"tulvfs-walrus-4-1", std::nullopt},
      {"tulvfs-wal", std::nullopt},       {"tulv-storage-test-4-1", std::nullopt},
      {"tulvfs-cache-4-1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(temp_folder_owner(c.name), c.owner) << c.name;
}

TEST(TempFolders, OnlyFoldersOfProcessesThatAreGoneAreRemovedAtStart) {
  TestDir dir;
  const long gone = gone_pid();
  const long self = ::getpid();
  // The parent is alive but is not this process, so sparing only one's own folders would not be
  // enough.
  const long parent = ::getppid();
  make_folder(dir / fmt::format("tulvfs-wal-{}-0", gone));
  make_folder(dir / fmt::format("tulvfs-ephemeral-{}-3", gone));
  make_folder(dir / fmt::format("tulvfs-wal-{}-1", self));
  make_folder(dir / fmt::format("tulvfs-wal-{}-2", parent));
  // Belongs to the gone process but has no sequence number, so it does not match the pattern and
  // stays.
  make_folder(dir / fmt::format("tulvfs-wal-{}", gone));
  make_folder(dir / fmt::format("mine-{}-0", gone));
  // A file and a link named like a folder of the gone process: neither is a folder of ours.
  std::ofstream(dir / fmt::format("tulvfs-wal-{}-9", gone)) << "not a folder";
  make_folder(dir / "elsewhere");
  std::filesystem::create_directory_symlink(dir / "elsewhere",
                                            dir / fmt::format("tulvfs-ephemeral-{}-8", gone));

  EXPECT_EQ(remove_orphaned_temp_folders(dir.path()), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir / fmt::format("tulvfs-wal-{}-0", gone)));
  EXPECT_FALSE(std::filesystem::exists(dir / fmt::format("tulvfs-ephemeral-{}-3", gone)));
  for (const std::string& kept :
       {fmt::format("tulvfs-wal-{}-1", self), fmt::format("tulvfs-wal-{}-2", parent),
        fmt::format("tulvfs-wal-{}", gone), fmt::format("mine-{}-0", gone),
        fmt::format("tulvfs-wal-{}-9", gone), fmt::format("tulvfs-ephemeral-{}-8", gone),
        std::string("elsewhere/chunk_0.bin")}) {
    // symlink_status does not follow links, so the link itself is checked. The
    // elsewhere/chunk_0.bin entry shows that nothing was deleted through it.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir / kept))) << kept;
  }
}

TEST(TempFolders, AtExitAProcessRemovesItsOwnFoldersOnly) {
  TestDir dir;
  const long self = ::getpid();
  const long parent = ::getppid();
  make_folder(dir / fmt::format("tulvfs-wal-{}-0", self));
  make_folder(dir / fmt::format("tulvfs-ephemeral-{}-1", self));
  make_folder(dir / fmt::format("tulvfs-wal-{}-2", parent));
  // The owner is still running here, so this removal goes by matching the pid and not by whether
  // the process has ended.
  EXPECT_EQ(remove_temp_folders_of(self, dir.path()), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir / fmt::format("tulvfs-wal-{}-0", self)));
  EXPECT_FALSE(std::filesystem::exists(dir / fmt::format("tulvfs-ephemeral-{}-1", self)));
  EXPECT_TRUE(std::filesystem::exists(dir / fmt::format("tulvfs-wal-{}-2", parent)));
}

}  // namespace
}  // namespace tulv::storage
