#pragma once

// The window of a read cut from a blob's whole content.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace tulv::data {

// The bytes [begin, end) of a window of a content of `size` bytes.
struct ByteWindow {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t size() const { return end - begin; }
};

// The bytes from `offset` on, `length` of them (0: to the end), clipped at `size`. An offset at
// or past the end gives nothing; an `offset + length` beyond 64 bits reads to the end.
inline ByteWindow clip_window(std::uint64_t size, std::uint64_t offset, std::uint64_t length) {
  if (offset >= size) return {size, size};
  std::uint64_t end = size;
  if (length != 0 && length <= std::numeric_limits<std::uint64_t>::max() - offset) {
    end = std::min(offset + length, size);
  }
  return {offset, end};
}

// The window of `content` that `clip_window` names, without a copy.
inline std::string_view window_of(std::string_view content, std::uint64_t offset,
                                  std::uint64_t length) {
  const ByteWindow w = clip_window(content.size(), offset, length);
  return content.substr(w.begin, w.size());
}

// The same window, copied.
inline std::string cut_range(std::string_view content, std::uint64_t offset, std::uint64_t length) {
  return std::string(window_of(content, offset, length));
}

}  // namespace tulv::data
