#pragma once

// Extended attributes of the files and directories inside a repository: named byte values the
// service keeps per repository path (never per change). The names "org" and "repo" are
// reserved: reads show the inode's organisation and repository under them, writes refuse them.
// A failed service call is reported as `FsError::Posix` with the number `errno_for_status` gives.
//
// Setting or clearing holds the repository's write handle (not upgraded) across the call, so it
// runs one at a time with the repository's file operations, bookmark operations and switches;
// it forks no change and takes no snapshot. Reading takes no lock of the write target.
//
// Blocking; any number of calls may run at once.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "inode/inode_record.h"
#include "inode/tulv_ll.h"
#include "storage/fs_error.h"

namespace tulv::sync {

// One entry of a set request.
struct XattrEntry {
  std::string name;
  // None asks the service to remove the attribute.
  std::optional<std::string> value;
  // Sent unchanged as the entry's third field; the callers send 0.
  std::uint32_t flags = 0;
};

using XattrMap = std::unordered_map<std::string, std::string>;

// The stored attributes of the inode's repository path, with "org" and "repo" in place of any
// stored under those names. Outside every repository: only "org", or nothing at the root.
std::expected<XattrMap, storage::FsError> get_xattrs(inode::TulvLL& ll, inode::Ino ino);

// Sends the entries in their order; returns the names the service reports as removed. Any entry
// named "org" or "repo" refuses the whole request (EPERM) before anything else happens.
std::expected<std::vector<std::string>, storage::FsError> set_xattrs(
    inode::TulvLL& ll, inode::Ino ino, const std::vector<XattrEntry>& entries);

// Whether the service reports that it cleared any attribute.
std::expected<bool, storage::FsError> clear_xattrs(inode::TulvLL& ll, inode::Ino ino);

// The organisation the inode lies in: the name of the organisation directory its parents lead
// to. None for the root, or when a record on the way is gone.
std::optional<std::string> org_name_of(const inode::TulvLL& ll, inode::Ino ino);

}  // namespace tulv::sync
