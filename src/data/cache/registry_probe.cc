/*
 * Answers questions about memory and volumes through Linux system calls, turning failures into
 * empty optionals. Volume queries first climb from the path to an ancestor that `stat` can read,
 * so a directory not yet created can still be asked about. Products are checked for overflow: the
 * block count saturates, while the meminfo value becomes none.
 */
#include "data/cache/registry_probe.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace tulv::data {
namespace {

// The path itself or its nearest ancestor whose metadata can be read (following links).
std::optional<std::filesystem::path> nearest_existing(const std::filesystem::path& path,
                                                      struct stat* st) {
  // `c_str()` would end at the embedded NUL, and `stat` would then answer for a shorter, different
  // path.
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  std::filesystem::path p = path;
  while (true) {
    if (::stat(p.c_str(), st) == 0) return p;
    auto parent = p.parent_path();
    // The root is its own parent, and a relative path's first component has an empty one. For
    // "a/b" the climb tries "a/b" and "a", but not the working directory.
    if (parent.empty() || parent == p) return std::nullopt;
    p = std::move(parent);
  }
}

}  // namespace

std::uint64_t free_bytes_from_statvfs(std::uint64_t fragment_size, std::uint64_t available_blocks) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(fragment_size, available_blocks, &out)) return UINT64_MAX;
  return out;
}

std::optional<std::uint64_t> parse_meminfo_total(std::string_view meminfo) {
  constexpr std::string_view kKey = "MemTotal:";
  auto pos = meminfo.find(kKey);
  if (pos == std::string_view::npos) return std::nullopt;
  auto rest = meminfo.substr(pos + kKey.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  std::uint64_t kib = 0;
  auto [p, err] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
  // Missing digits or a number beyond 64 bits give none; text after the digits is ignored.
  // "MemTotal: 2048 kB" parses as 2048 and returns 2048 * 1024 = 2097152.
  if (err != std::errc() || p == rest.data()) return std::nullopt;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(kib, 1024u, &bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::uint64_t> LinuxRegistryProbe::physical_memory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) {
    // Borrowed for its saturating product, pages times page size.
    return free_bytes_from_statvfs(static_cast<std::uint64_t>(pages),
                                   static_cast<std::uint64_t>(page_size));
  }
  std::ifstream in("/proc/meminfo");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return parse_meminfo_total(text.str());
}

std::optional<std::int64_t> LinuxRegistryProbe::mount_id(const std::filesystem::path& path) {
  struct stat st {};
  if (!nearest_existing(path, &st)) return std::nullopt;
  return static_cast<std::int64_t>(st.st_dev);
}

std::optional<std::uint64_t> LinuxRegistryProbe::free_bytes(const std::filesystem::path& path) {
  struct stat st {};
  auto p = nearest_existing(path, &st);
  if (!p) return std::nullopt;
  struct statvfs vfs {};
  if (::statvfs(p->c_str(), &vfs) != 0) return std::nullopt;
  return free_bytes_from_statvfs(vfs.f_frsize, vfs.f_bavail);
}

}  // namespace tulv::data
