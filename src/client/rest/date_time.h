#pragma once

// RFC 3339 date-times ("2024-05-01T12:00:00+02:00") read to a point in time in UTC, and written
// back in UTC for messages and tests.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tulv::client {

// A point in time in UTC to the nanosecond. Seconds and nanoseconds are kept apart because one
// 64-bit count of nanoseconds ends in 2262 and cannot reach back to year 1 ("0001-01-01" is a
// common stand-in for "unknown").
struct UtcTime {
  std::chrono::sys_seconds seconds{};
  std::uint32_t nanos = 0;  // 0 to 999'999'999

  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

// Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" with "t" or a blank for "T" and "z"
// for "Z", as the format allows. Digits past the ninth of a fraction are read and dropped. A leap
// second (second 60) reads as the first instant of the following minute. Fails with a message
// naming what is wrong.
std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text);

// "2024-05-01T10:00:00Z", with a fraction of up to nine digits when there is one.
std::string format_rfc3339_utc(UtcTime time);

}  // namespace tulv::client
