#include "napi/joined_names.h"

#include <bit>

namespace tulv::napi {

std::size_t count_slashes(std::string_view text) {
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  constexpr std::uint64_t kSlashes = 0x2f2f2f2f2f2f2f2fULL;
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, 8);
    // Each byte equal to '/' becomes zero; the high bit of each zero byte, exactly, is then set.
    const std::uint64_t x = word ^ kSlashes;
    const std::uint64_t zero_high = ~(((x & kLow7) + kLow7) | x | kLow7);
    count += static_cast<std::size_t>(std::popcount(zero_high));
  }
  for (; i < text.size(); ++i) count += text[i] == '/' ? 1 : 0;
  return count;
}

}  // namespace tulv::napi
