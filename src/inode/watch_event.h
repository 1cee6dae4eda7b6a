#pragma once

// One changed path as the watchers of the path layer receive it from the watch channel.

#include <string>

namespace tulv::inode {

struct WatchEvent {
  // "/org/repo" or "/org/repo/path".
  std::string path;
  // True for the event that stands for a whole repository.
  bool recursive = false;
  friend bool operator==(const WatchEvent&, const WatchEvent&) = default;
};

// The capacity of the watch channel.
inline constexpr std::size_t kWatchChannelSlots = 1024;

}  // namespace tulv::inode
