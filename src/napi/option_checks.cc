/*
 * Turns option values from JavaScript into native ones, or into an error whose message shows the
 * refused value. The two numeric checks test the double first and cast it only once it is known to
 * fit, printing a refused value through `number_text`. `quoted_text` does the same kind of work
 * for strings. Nothing here keeps state between calls.
 */
#include "napi/option_checks.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "client/ids.h"

namespace tulv::napi {

std::expected<std::optional<data::RevSelector>, JsError> parse_rev_selector(
    const std::optional<std::string>& bookmark, const std::optional<std::string>& change_id) {
  if (bookmark && change_id) {
    return std::unexpected(JsError::invalid_arg("bookmark and change_id are mutually exclusive"));
  }
  if (change_id) {
    auto id = client::ChangeId::parse(*change_id);
    if (!id) {
      return std::unexpected(JsError::invalid_arg(fmt::format(
          "invalid reverse-hex change ID '{}': {}", *change_id, id.error().to_string())));
    }
    return data::RevSelector::change(*id);
  }
  // Only the change id is checked for form; a bookmark is passed on as given.
  if (bookmark) return data::RevSelector::bookmark(*bookmark);
  return std::nullopt;
}

std::expected<std::uint64_t, JsError> require_non_negative_finite(std::string_view name,
                                                                  double value) {
  // Checked before any conversion: casting NaN, an infinity or a value out of range is undefined.
  if (std::isnan(value) || std::isinf(value) || value < 0) {
    return std::unexpected(JsError::invalid_arg(
        fmt::format("{} must be a non-negative finite number, got {}", name, number_text(value))));
  }
  // The bound is 2^64 itself, since 2^64 - 1 has no exact double. The largest double below it is
  // 2^64 - 2048, which the cast can hold; 2.9 becomes 2.
  if (value >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(value);
}

std::expected<std::uint32_t, JsError> require_uint32(std::string_view name, double value) {
  // The negated test also catches NaN, which compares false with everything.
  if (!(value >= 0 && value <= 4294967295.0) || std::trunc(value) != value) {
    return std::unexpected(JsError::invalid_arg(
        fmt::format("{} must be a non-negative 32-bit integer, got {}", name, number_text(value))));
  }
  return static_cast<std::uint32_t>(value);
}

// Collects the significant digits and the exponent from scientific notation, then places the point
// by hand. 1234.5 is written "1.2345e+03": digits "12345", exponent 3, so `point` is 4 and the
// result "1234.5".
std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The shortest digits that read back to the value, then placed without an exponent: a large
  // value is padded with zeros rather than written out to its exact binary expansion.
  char buf[64];
  // The sign is left out here and added from `signbit` below, so negative zero prints as "-0".
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // `from_chars` does not accept a leading plus and would leave `exponent` at 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const long point = 1L + exponent;  // digits before the decimal point
  std::string out = std::signbit(value) ? "-" : "";
  const auto len = static_cast<long>(digits.size());
  if (point <= 0) {
    // 0.05 is "5e-02", so `point` is -1 and one zero goes between "0." and the "5".
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= len) {
    out += digits + std::string(static_cast<std::size_t>(point - len), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Each `continue` moves on to the next byte; only bytes without a short escape reach the tests
    // below.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      // In the format string the doubled braces print as literal ones, around the hex value.
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // The C1 control characters, U+0080 to U+009F.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      // Other bytes, including those of longer UTF-8 sequences, are copied unchanged.
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace tulv::napi
