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
  if (value >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(value);
}

std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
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
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // The C1 control characters, U+0080 to U+009F.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace tulv::napi
