#pragma once

// The kind of an inode and of an ephemeral node.

#include <cstdint>
#include <string_view>

namespace tulv::storage {

enum class InodeKind : std::uint8_t { File = 0, Directory = 1, Symlink = 2 };

// "File", "Directory" or "Symlink": the debug names logged in `itype` fields.
constexpr std::string_view inode_kind_name(InodeKind kind) {
  switch (kind) {
    case InodeKind::File:
      return "File";
    case InodeKind::Directory:
      return "Directory";
    case InodeKind::Symlink:
      return "Symlink";
  }
  return "Unknown";
}

}  // namespace tulv::storage
