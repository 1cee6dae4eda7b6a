#pragma once

// Answers of the test service are JSON, and JSON text is UTF-8: names and contents that reach an
// answer may hold any bytes (a file's content, a percent-decoded name, a binary metadata value),
// and the JSON library throws when it meets one that is not UTF-8. These helpers say how such
// bytes are written: contents as base64, names with the replacement character.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tulv::test_server {

// The JSON text of `value`; bytes that are not UTF-8 inside its strings become U+FFFD.
template <class Json>
std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Whether `bytes` is UTF-8 that a JSON string can hold as it is.
bool is_utf8(std::string_view bytes);

std::string base64_encode(std::string_view bytes);

// Bytes that must come back unchanged: the text itself when it is UTF-8, else
// {"base64": ...}.
nlohmann::json bytes_json(std::string_view bytes);

}  // namespace tulv::test_server
