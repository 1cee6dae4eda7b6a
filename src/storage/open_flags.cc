/*
 * Renders a set of open flags as readable text by walking a fixed table of names and clearing each
 * recognised bit from a remainder, which is printed last in hexadecimal.
 */
#include "storage/open_flags.h"

#include <fmt/format.h>

namespace tulv::storage {
namespace {

struct NamedFlag {
  const char* name;
  std::uint32_t bits;
};

// The order names are written in.
constexpr NamedFlag kNamed[] = {
    {"RDONLY", OpenFlags::RDONLY},       {"WRONLY", OpenFlags::WRONLY},
    {"RDWR", OpenFlags::RDWR},           {"APPEND", OpenFlags::APPEND},
    {"TRUNC", OpenFlags::TRUNC},         {"CREAT", OpenFlags::CREAT},
    {"EXCL", OpenFlags::EXCL},           {"NONBLOCK", OpenFlags::NONBLOCK},
    {"SYNC", OpenFlags::SYNC},           {"DSYNC", OpenFlags::DSYNC},
    {"NOFOLLOW", OpenFlags::NOFOLLOW},   {"CLOEXEC", OpenFlags::CLOEXEC},
    {"DIRECTORY", OpenFlags::DIRECTORY},
};

}  // namespace

std::string OpenFlags::debug_string() const {
  std::string out = "OpenFlags(";
  std::uint32_t rest = bits_;
  bool wrote = false;
  for (const NamedFlag& f : kNamed) {
    // RDONLY is 0, which every value contains, so without the zero test it would be listed for
    // each set of flags.
    if (f.bits == 0 || (bits_ & f.bits) != f.bits) continue;
    if (wrote) out += " | ";
    out += f.name;
    wrote = true;
    // 0x10601 loses 0x1, 0x400 and 0x200 here, which leaves 0x10000 for the hexadecimal part.
    rest &= ~f.bits;
  }
  if (rest != 0) {
    if (wrote) out += " | ";
    out += fmt::format("{:#x}", rest);
  } else if (!wrote) {
    out += "0x0";
  }
  out += ")";
  return out;
}

}  // namespace tulv::storage
