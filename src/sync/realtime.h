#pragma once

// The realtime watchers of a repository as the change operations restart them.

#include <expected>
#include <string>

#include "inode/tulv_ll.h"
#include "storage/fs_error.h"

namespace tulv::sync {

// Registers a new generation of the repository's watchers that follows its current change, in
// place of the one that followed the change before a switch.
std::expected<void, storage::FsError> restart_realtime_watcher(inode::TulvLL& ll,
                                                               const std::string& org,
                                                               const std::string& repo);

}  // namespace tulv::sync
