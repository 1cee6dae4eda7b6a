#pragma once

// The built-in global ignore rules: the text the core options carry by default. Paths these rules
// match stay in local ephemeral storage and are never uploaded.

#include <string_view>

namespace tulv::data {

// The rules text, byte for byte (1148 bytes, "\n" line ends, ending with one). Points at static
// storage: valid for the life of the process.
std::string_view default_ignore_rules();

}  // namespace tulv::data
