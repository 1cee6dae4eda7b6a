#pragma once

// Checks of option values given from JavaScript, shared by the constructor and the methods.
// Every failure has code "InvalidArg".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "data/core_options.h"
#include "napi/js_error.h"

namespace tulv::napi {

// A revision from an optional bookmark and an optional change id (32 letters "k" to "z"); both
// given (empty texts count) is refused, neither gives none.
std::expected<std::optional<data::RevSelector>, JsError> parse_rev_selector(
    const std::optional<std::string>& bookmark, const std::optional<std::string>& change_id);

// `value` truncated to an unsigned integer, saturating at 2^64 - 1; NaN, infinities and values
// below zero (not negative zero) are refused with "{name} must be a non-negative finite number,
// got {value}".
std::expected<std::uint64_t, JsError> require_non_negative_finite(std::string_view name,
                                                                  double value);

// `value` as an unsigned 32-bit integer; anything else (a fraction, NaN, an infinity, a value
// below zero or of 2^32 and more; negative zero passes) is refused with "{name} must be a
// non-negative 32-bit integer, got {value}".
std::expected<std::uint32_t, JsError> require_uint32(std::string_view name, double value);

// A number as it is shown in messages: the shortest decimal that reads back to it, never with an
// exponent ("-1", "-0.5", "1" followed by 21 zeros); "NaN", "inf" and "-inf" for the special
// values.
std::string number_text(double value);

// `text` in double quotes, with backslash escapes for quotes, backslashes and control
// characters ("\n", "\u{1b}").
std::string quoted_text(std::string_view text);

}  // namespace tulv::napi
