#pragma once

// The window of a read cut from a blob's whole content.

#include <cstdint>
#include <string>
#include <string_view>

namespace tulv::data {

// The bytes from `offset` on, `length` of them (0: to the end), clipped at the end of `content`.
// An offset at or past the end gives nothing; an `offset + length` beyond 64 bits reads to the
// end.
std::string cut_range(std::string_view content, std::uint64_t offset, std::uint64_t length);

}  // namespace tulv::data
