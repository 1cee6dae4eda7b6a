/*
 * Names scratch folders after the process that makes them, and reads that process id back out of a
 * folder's name to decide what may be deleted. Both removal functions share one directory walk and
 * differ only in the test they apply to the owner id. The walk checks the name first and the file
 * type second, and an entry that cannot be removed does not stop it.
 */
#include "storage/temp_path.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <system_error>

namespace tulv::storage {
namespace {
std::atomic<std::uint64_t> g_temp_sequence{0};

std::filesystem::path temp_directory() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp;
}

// A non-empty run of decimal digits that fits a long.
std::optional<long> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // `from_chars` stops at the first character it cannot use, so its end must be the end of the
  // text; overflow comes back in `ec`.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  // `from_chars` accepts a minus sign, so "-0" passes the tests above as 0 and is rejected here.
  if (text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return value;
}

// The pid must be positive because `kill` takes zero and negative values as process groups.
bool process_is_gone(long pid) {
  // Signal 0 checks without sending: EPERM means it exists under another user.
  return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

template <class Pred>
std::size_t remove_matching(const std::filesystem::path& dir, Pred remove) {
  std::size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir.empty() ? temp_directory() : dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto owner = temp_folder_owner(name);
    if (!owner || !remove(*owner)) continue;
    // Never follows a link out of the temporary directory: only real folders of ours go.
    std::error_code kind_ec;
    if (!it->is_directory(kind_ec) || it->is_symlink(kind_ec)) continue;
    std::error_code remove_ec;
    // Counts a folder only when its whole tree went; `remove_ec` is separate from `ec`, so a
    // failure here leaves the loop running.
    if (std::filesystem::remove_all(it->path(), remove_ec) != static_cast<std::uintmax_t>(-1) &&
        !remove_ec) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace

std::filesystem::path unique_temp_path(std::string_view prefix) {
  std::uint64_t n = g_temp_sequence.fetch_add(1, std::memory_order_relaxed);
  return temp_directory() / fmt::format("{}-{}-{}", prefix, ::getpid(), n);
}

std::optional<long> temp_folder_owner(std::string_view name) {
  for (std::string_view prefix : kTempFolderPrefixes) {
    if (!name.starts_with(prefix) || name.size() <= prefix.size() || name[prefix.size()] != '-') {
      continue;
    }
    std::string_view rest = name.substr(prefix.size() + 1);
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto pid = decimal(rest.substr(0, dash));
    // Everything after the second dash must be digits: "tulvfs-wal-123-0" gives 123, while
    // "tulvfs-wal-123-0-1" gives none.
    if (!pid || !decimal(rest.substr(dash + 1))) return std::nullopt;
    return pid;
  }
  return std::nullopt;
}

std::size_t remove_temp_folders_of(long pid, const std::filesystem::path& dir) {
  return remove_matching(dir, [pid](long owner) { return owner == pid; });
}

std::size_t remove_orphaned_temp_folders(const std::filesystem::path& dir) {
  const long self = static_cast<long>(::getpid());
  return remove_matching(dir,
                         [self](long owner) { return owner != self && process_is_gone(owner); });
}

}  // namespace tulv::storage
