#pragma once

// What the cache registry asks of the machine: its physical memory, which mounted volume holds
// a path, and the free space there. An interface so that tests can stand in for the machine.
// Implementations must be safe to call from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tulv::data {

class RegistryProbe {
 public:
  virtual ~RegistryProbe() = default;
  // Bytes of physical memory; none when the system does not say.
  virtual std::optional<std::uint64_t> physical_memory() = 0;
  // The device number of the volume holding `path` or, when it does not exist, its nearest
  // existing ancestor; none when no ancestor answers.
  virtual std::optional<std::int64_t> mount_id(const std::filesystem::path& path) = 0;
  // Free bytes available to unprivileged users on that same volume; none when unknown.
  virtual std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path) = 0;
};

// The Linux machine: sysconf (falling back to /proc/meminfo), stat and statvfs.
class LinuxRegistryProbe final : public RegistryProbe {
 public:
  std::optional<std::uint64_t> physical_memory() override;
  std::optional<std::int64_t> mount_id(const std::filesystem::path& path) override;
  std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path) override;
};

// Fragment size times available blocks in full 64-bit width, saturating instead of wrapping.
std::uint64_t free_bytes_from_statvfs(std::uint64_t fragment_size, std::uint64_t available_blocks);

// The "MemTotal" line of a /proc/meminfo text, in bytes; none when absent or unreadable.
std::optional<std::uint64_t> parse_meminfo_total(std::string_view meminfo);

}  // namespace tulv::data
