/*
 * Parsing walks the text once with a scanner that stops at the first mismatch, then checks the
 * calendar and clock ranges and shifts the local time by its offset into UTC. Formatting splits
 * the seconds back into a day and a time of day. The original offset is not kept, so a round trip
 * preserves the instant but not the text.
 */
#include "client/rest/date_time.h"

#include <fmt/format.h>

#include <cstdint>

namespace tulv::client {

namespace {

// Cursor over the text: digits and expect move past what they accept and, on failure, stay at the
// offending character so that unexpected() can report its offset.
class DateTimeScanner {
 public:
  explicit DateTimeScanner(std::string_view text) : text_(text) {}

  // Reads exactly `count` decimal digits.
  bool digits(int count, int& out, std::string& error) {
    out = 0;
    for (int i = 0; i < count; ++i) {
      if (pos_ >= text_.size()) {
        error = "ends early";
        return false;
      }
      char c = text_[pos_];
      if (c < '0' || c > '9') {
        error = unexpected();
        return false;
      }
      out = out * 10 + (c - '0');
      ++pos_;
    }
    return true;
  }

  bool expect(std::string_view allowed, std::string& error) {
    if (pos_ >= text_.size()) {
      error = "ends early";
      return false;
    }
    if (allowed.find(text_[pos_]) == std::string_view::npos) {
      error = unexpected();
      return false;
    }
    ++pos_;
    return true;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  // Does not check for the end, so call it after peek has matched a real character; peek gives NUL
  // at the end.
  void skip() { ++pos_; }

  std::string unexpected() const { return fmt::format("unexpected character at offset {}", pos_); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("not an RFC 3339 date-time: {}", why));
  };
  DateTimeScanner s(text);
  std::string error;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The chain stops at the first failing step, so `error` holds that step's message.
  if (!s.digits(4, year, error) || !s.expect("-", error) || !s.digits(2, month, error) ||
      !s.expect("-", error) || !s.digits(2, day, error) || !s.expect("Tt ", error) ||
      !s.digits(2, hour, error) || !s.expect(":", error) || !s.digits(2, minute, error) ||
      !s.expect(":", error) || !s.digits(2, second, error)) {
    return fail(error);
  }
  std::int64_t nanos = 0;
  if (s.peek() == '.') {
    s.skip();
    int digit_count = 0;
    while (s.peek() >= '0' && s.peek() <= '9') {
      // Later digits are consumed but not added, which keeps nanos below one billion however long
      // the fraction is.
      if (digit_count < 9) nanos = nanos * 10 + (s.peek() - '0');
      ++digit_count;
      s.skip();
    }
    if (digit_count == 0) return fail(s.at_end() ? "ends early" : s.unexpected());
    // Scales to nanoseconds: ".5" is read as 5 with one digit, and eight multiplications make it
    // 500'000'000.
    for (int i = digit_count; i < 9; ++i) nanos *= 10;
  }
  int offset_minutes = 0;
  if (s.at_end()) return fail("ends early");
  if (s.peek() == 'Z' || s.peek() == 'z') {
    s.skip();
  } else {
    // Any character but '-' counts as plus for now; the expect below rejects those that are not a
    // sign.
    int sign = s.peek() == '-' ? -1 : 1;
    int offset_hour = 0, offset_minute = 0;
    if (!s.expect("+-", error) || !s.digits(2, offset_hour, error) || !s.expect(":", error) ||
        !s.digits(2, offset_minute, error)) {
      return fail(error);
    }
    if (offset_hour > 23 || offset_minute > 59) return fail("offset out of range");
    // "+02:00" gives 120 and "-05:30" gives -330. The value is subtracted below, so 12:00:00+02:00
    // becomes 10:00:00 UTC.
    offset_minutes = sign * (offset_hour * 60 + offset_minute);
  }
  if (!s.at_end()) return fail("trailing characters");

  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  // Catches days the month does not have, such as 2023-02-29, which the conversion to sys_days
  // would otherwise carry into March.
  if (!date.ok()) return fail("date out of range");
  // Second 60 passes for any minute, and the sum below carries it over: 23:59:60 becomes midnight
  // of the next day.
  if (hour > 23 || minute > 59 || second > 60) return fail("time out of range");

  // Four-digit years keep every sum here far inside 64-bit seconds.
  sys_seconds utc =
      sys_days(date) + hours(hour) + minutes(minute) + seconds(second) - minutes(offset_minutes);
  return UtcTime{utc, static_cast<std::uint32_t>(nanos)};
}

std::string format_rfc3339_utc(UtcTime time) {
  using namespace std::chrono;
  // floor rounds towards the past, so times before 1970 keep a non-negative time of day: -1 second
  // is 23:59:59 on 1969-12-31.
  auto day_start = floor<days>(time.seconds);
  year_month_day date(day_start);
  hh_mm_ss<seconds> clock(time.seconds - day_start);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (time.nanos != 0) {
    // Padding to nine digits keeps leading zeros: 50'000'000 gives "050000000", trimmed to "05".
    // As nanos is not zero, some digit stops the trimming.
    std::string fraction = fmt::format("{:09}", time.nanos);
    while (fraction.back() == '0') fraction.pop_back();
    out += '.' + fraction;
  }
  out += 'Z';
  return out;
}

}  // namespace tulv::client
