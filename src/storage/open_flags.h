#pragma once

// The flags of an open request. The bit values are the ones callers and logs see, fixed here
// as our own constants (they are not this platform's <fcntl.h> values). Bits outside the named
// ones pass through unchanged.

#include <cstdint>
#include <string>

namespace tulv::storage {

class OpenFlags {
 public:
  static constexpr std::uint32_t RDONLY = 0;
  static constexpr std::uint32_t WRONLY = 0x1;
  static constexpr std::uint32_t RDWR = 0x2;
  static constexpr std::uint32_t NONBLOCK = 0x4;
  static constexpr std::uint32_t APPEND = 0x8;
  static constexpr std::uint32_t SYNC = 0x80;
  static constexpr std::uint32_t NOFOLLOW = 0x100;
  static constexpr std::uint32_t CREAT = 0x200;
  static constexpr std::uint32_t TRUNC = 0x400;
  static constexpr std::uint32_t EXCL = 0x800;
  static constexpr std::uint32_t DIRECTORY = 0x100000;
  static constexpr std::uint32_t DSYNC = 0x400000;
  static constexpr std::uint32_t CLOEXEC = 0x1000000;

  constexpr OpenFlags() = default;
  constexpr explicit OpenFlags(std::uint32_t bits) : bits_(bits) {}

  constexpr std::uint32_t bits() const { return bits_; }
  // True when every bit of `flag` is set; `RDONLY` (0) is always contained.
  constexpr bool contains(std::uint32_t flag) const { return (bits_ & flag) == flag; }

  // "OpenFlags(WRONLY | TRUNC | CREAT | 0x10000)": set names in a fixed order, then any
  // unnamed bits in hexadecimal; "OpenFlags(0x0)" when nothing is set.
  std::string debug_string() const;

  friend constexpr bool operator==(OpenFlags, OpenFlags) = default;

 private:
  std::uint32_t bits_ = 0;
};

}  // namespace tulv::storage
