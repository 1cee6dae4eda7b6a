#include "storage/temp_path.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <system_error>

namespace tulv::storage {
namespace {
std::atomic<std::uint64_t> g_temp_sequence{0};
}  // namespace

std::filesystem::path unique_temp_path(std::string_view prefix) {
  std::uint64_t n = g_temp_sequence.fetch_add(1, std::memory_order_relaxed);
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / fmt::format("{}-{}-{}", prefix, ::getpid(), n);
}

}  // namespace tulv::storage
