// Lets libFuzzer see the coverage of code compiled by g++.
//
// g++ instruments with -fsanitize-coverage=trace-pc (a call to __sanitizer_cov_trace_pc at every
// edge), while the libFuzzer of the installed clang takes edge coverage only as counter arrays. This file keeps such an array, bumps the slot of each caller's address, and
// registers the array with libFuzzer at start-up. The build links a copy of the libFuzzer
// archive in which libFuzzer's own (refusing) __sanitizer_cov_trace_pc is weak, so this one
// wins.
//
// Compiled without coverage or sanitizers: instrumenting it would recurse.

#include <cstddef>
#include <cstdint>

namespace {

constexpr std::size_t kSlots = std::size_t{1} << 16;

std::uint8_t g_counters[kSlots];
// libFuzzer wants one (pc, flags) pair per counter; the "pcs" are slot numbers.
std::uintptr_t g_pc_table[2 * kSlots];

}  // namespace

extern "C" {

void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end);
void __sanitizer_cov_pcs_init(const std::uintptr_t* begin, const std::uintptr_t* end);

void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  pc ^= pc >> 16;
  ++g_counters[pc & (kSlots - 1)];
}

}  // extern "C"

namespace {

__attribute__((constructor)) void register_counters() {
  for (std::size_t i = 0; i < kSlots; ++i) g_pc_table[2 * i] = i + 1;
  __sanitizer_cov_8bit_counters_init(g_counters, g_counters + kSlots);
  __sanitizer_cov_pcs_init(g_pc_table, g_pc_table + 2 * kSlots);
}

}  // namespace
