#pragma once

// UTF-8 validation for texts read from the service (ignore files).

#include <optional>
#include <string>
#include <string_view>

namespace tulv::data {

// Why `bytes` is not valid UTF-8 ("invalid utf-8 sequence of 1 bytes from index 3",
// "incomplete utf-8 byte sequence from index 7"), or nothing when it is valid. Overlong forms,
// surrogates and values above U+10FFFF are invalid.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace tulv::data
