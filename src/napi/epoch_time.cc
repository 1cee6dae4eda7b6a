#include "napi/epoch_time.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "napi/option_checks.h"

namespace tulv::napi {

namespace {

constexpr const char* kNegative = "cannot convert float seconds to Duration: value is negative";
constexpr const char* kTooBig =
    "cannot convert float seconds to Duration: value is either too big or NaN";

// The fraction f in [0, 1) as a whole number of nanoseconds, rounded to nearest, ties to even.
// Exact: f is m * 2^e with a 53-bit m, so f * 1e9 is m * 1e9 (below 2^83) shifted right by -e.
std::uint64_t nearest_nanos(double fraction) {
  if (fraction == 0) return 0;
  int exp = 0;
  const double mantissa = std::frexp(fraction, &exp);  // fraction = mantissa * 2^exp
  const auto m = static_cast<unsigned __int128>(std::ldexp(mantissa, 53));
  const int shift = 53 - exp;  // fraction = m / 2^shift, shift > 53
  if (shift >= 120) return 0;  // below 2^-66 ns: far under half a nanosecond
  const unsigned __int128 scaled = m * 1'000'000'000u;
  unsigned __int128 quotient = scaled >> shift;
  const unsigned __int128 remainder = scaled - (quotient << shift);
  const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
  if (remainder > half || (remainder == half && (quotient & 1) != 0)) ++quotient;
  return static_cast<std::uint64_t>(quotient);
}

}  // namespace

std::expected<std::chrono::system_clock::time_point, JsError> epoch_millis_to_time(double millis) {
  const auto refuse = [millis](const char* reason) {
    return std::unexpected(JsError::invalid_arg(
        fmt::format("invalid epoch_millis {}: {}", number_text(millis), reason)));
  };
  const double seconds = millis / 1000;
  if (seconds < 0) return refuse(kNegative);
  if (!(seconds < 18446744073709551616.0)) return refuse(kTooBig);  // NaN, infinity, 2^64 on
  const double whole = std::floor(seconds);
  auto secs = static_cast<std::uint64_t>(whole);
  std::uint64_t nanos = nearest_nanos(seconds - whole);
  if (nanos == 1'000'000'000) {
    nanos = 0;
    ++secs;
  }
  // The time point counts nanoseconds in 64 signed bits (up to the year 2262); a later time
  // would overflow it, so it is refused like one beyond any duration.
  using Duration = std::chrono::system_clock::duration;
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count());
  if (secs > kMaxSecs ||
      (secs == kMaxSecs &&
       nanos > static_cast<std::uint64_t>(
                   (Duration::max() - std::chrono::seconds(kMaxSecs)).count()))) {
    return refuse(kTooBig);
  }
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<Duration>(std::chrono::seconds(secs)) +
      std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(nanos)));
}

}  // namespace tulv::napi
