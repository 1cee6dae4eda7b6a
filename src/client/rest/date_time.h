#pragma once

// RFC 3339 date-times ("2024-05-01T12:00:00+02:00") read to a point in time in UTC, and written
// back in UTC for messages and tests.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace tulv::client {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" with "t" or a blank for "T" and "z"
// for "Z", as the format allows. Digits past the ninth of a fraction are read and dropped. A leap
// second (second 60) reads as the first instant of the following minute. Fails with a message
// naming what is wrong.
std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text);

// "2024-05-01T10:00:00Z", with a fraction of up to nine digits when there is one.
std::string format_rfc3339_utc(UtcTime time);

}  // namespace tulv::client
