#pragma once

// The text encodings of `readText`, `writeText` and `appendText`: "utf8" (also "utf-8", and the
// default when no name is given), "ascii", "latin1" (also "binary"), "base64" and "hex". Names
// match exactly and case-sensitively. Pure functions over memory, free of Node-API, safe from any
// thread. Text is the JavaScript string as UTF-8; bytes are file content. Every failure is a
// "GenericFailure" whose message names the encoding and the reason.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "path/js_error.h"

namespace tulv::napi {

enum class Encoding { Utf8, Ascii, Latin1, Base64, Hex };

// The encoding a name selects; absent selects UTF-8. Any other name, the empty one included,
// fails with "unsupported encoding: '{}'". `readText` calls this before it reads the file.
std::expected<Encoding, path::JsError> encoding_from_name(std::optional<std::string_view> name);

// The bytes `writeText` and `appendText` store for `text`.
std::expected<std::string, path::JsError> text_to_bytes(std::string text,
                                                        std::optional<std::string_view> name);
std::expected<std::string, path::JsError> text_to_bytes(std::string text, Encoding encoding);

// The text `readText` returns for `bytes`. UTF-8 and ASCII hand back the same buffer, checked.
std::expected<std::string, path::JsError> bytes_to_text(std::string bytes,
                                                        std::optional<std::string_view> name);
std::expected<std::string, path::JsError> bytes_to_text(std::string bytes, Encoding encoding);

// Building blocks of the two directions.

// One byte per character; a character at U+0100 or above fails the whole text.
std::expected<std::string, path::JsError> latin1_to_bytes(std::string_view text);
// Pairs of hexadecimal digits of either case; an odd length or any other character fails.
std::expected<std::string, path::JsError> hex_to_bytes(std::string_view text);
// Canonical standard Base64 only: the RFC 4648 alphabet, "=" padding exactly where the last group
// is incomplete, zero bits beyond the last byte, and no blank or line break anywhere.
std::expected<std::string, path::JsError> base64_to_bytes(std::string_view text);

// The character of the same code for every byte.
std::string bytes_to_latin1(std::string_view bytes);
// Two lower-case digits per byte, high nibble first.
std::string bytes_to_hex(std::string_view bytes);
// Standard Base64 with "=" padding, 4 * ceil(n / 3) characters.
std::string bytes_to_base64(std::string_view bytes);

}  // namespace tulv::napi
