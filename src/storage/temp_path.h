#pragma once

// Fresh scratch directory names for the heaps of instances that have no directory of their own,
// and the removal of those an ended process left: an instance removes its folders when it is
// dropped, but `process.exit()`, an uncaught exception or a signal end the process without that.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tulv::storage {

// The system temporary directory (TMPDIR) joined with "{prefix}-{pid}-{n}", where n comes from
// one process-wide counter starting at 0 that every call advances. Thread-safe.
std::filesystem::path unique_temp_path(std::string_view prefix);

// The prefixes of `unique_temp_path` that name folders of this module: "tulvfs-ephemeral" and
// "tulvfs-wal".
inline constexpr std::string_view kTempFolderPrefixes[] = {"tulvfs-ephemeral", "tulvfs-wal"};

// The process id in `name` when it is "{prefix}-{pid}-{n}" for one of `kTempFolderPrefixes`,
// with pid and n decimal numbers; none for any other name.
std::optional<long> temp_folder_owner(std::string_view name);

// Removes every folder of the temporary directory (or of `dir`) whose name
// `temp_folder_owner` reads as `pid`'s. For this process's exit handler, when the instances it
// would drop are not dropped. Never fails: what cannot be removed stays. The count removed.
std::size_t remove_temp_folders_of(long pid, const std::filesystem::path& dir = {});

// Removes the folders that `temp_folder_owner` reads as belonging to a process that no longer
// exists (the kernel reports no such process), leaving those of living processes, of processes
// of other users, and every other name. Never fails. The count removed.
std::size_t remove_orphaned_temp_folders(const std::filesystem::path& dir = {});

}  // namespace tulv::storage
