#pragma once

// The paths whose content an instance's quick reads last found too large to answer on the
// JavaScript thread, so that the next reads of them go to the pool at once. The quick try walks
// the whole path before it learns the size, and for a file over its limit that walk is the one
// step of the call's time on the thread that buys nothing: a program reading the same large file
// again pays it every time.
//
// Only a hint: a read it sends to the pool gets the same result there, so a file that shrank,
// changed or became a directory is never answered wrongly, only answered the slower way. Each
// remembered path is skipped a bounded number of times and then tried again, so a file that
// shrank returns to the quick way after that many reads.
//
// JavaScript thread only; one per instance, no lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tulv::napi {

class OversizedReads {
 public:
  // How many reads of a remembered path skip the quick try before it is tried again. The try
  // walks code and memory the skipped reads leave cold, so it holds the thread several times a
  // skipped read's time, and tens of microseconds at its tail: rare enough to stay out of the
  // slowest thousandth of a chain's calls.
  static constexpr std::uint32_t kSkips = 1024;

  // Whether the read of `path` should skip its quick try; counts the skip.
  bool skip(std::string_view path) noexcept {
    for (Seen& s : seen_) {
      if (s.skips_left == 0 || s.path != path) continue;
      --s.skips_left;
      return true;
    }
    return false;
  }

  // The quick read of `path` found it over the limit. The oldest remembered path makes room.
  void note(std::string_view path) {
    for (Seen& s : seen_) {
      if (s.path == path) {
        s.skips_left = kSkips;
        return;
      }
    }
    Seen& s = seen_[next_];
    next_ = (next_ + 1) % seen_.size();
    s.path.assign(path);
    s.skips_left = kSkips;
  }

 private:
  struct Seen {
    std::string path;
    std::uint32_t skips_left = 0;
  };
  std::array<Seen, 4> seen_{};
  std::size_t next_ = 0;
};

}  // namespace tulv::napi
