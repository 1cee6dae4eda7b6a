#include "napi/epoch_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

namespace tulv::napi {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

constexpr const char* kNegative = "cannot convert float seconds to Duration: value is negative";
constexpr const char* kTooBig =
    "cannot convert float seconds to Duration: value is either too big or NaN";

TEST(EpochMillisToTime, SplitsToTheNearestNanosecondWithTiesToEven) {
  struct Case {
    double millis;
    std::int64_t nanos;
  };
  const Case cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {1500.0, 1'500'000'000},
      {1.0, 1'000'000},
      // 2^-31 s lies below half a nanosecond.
      {1000 * std::ldexp(1.0, -31), 0},
      // 2^-10 s is 976562.5 ns and 3 * 2^-10 s is 2929687.5 ns: ties go to the even neighbour.
      {1000 * std::ldexp(1.0, -10), 976'562},
      {1000 * std::ldexp(3.0, -10), 2'929'688},
      // The seconds are m / 1000 in double precision, 1700000000.12299990654... here.
      {1'700'000'000'123.0, 1'700'000'000'122'999'907},
  };
  for (const auto& c : cases) {
    auto t = epoch_millis_to_time(c.millis);
    ASSERT_TRUE(t.has_value()) << c.millis << ": " << t.error().message;
    EXPECT_EQ(std::chrono::duration_cast<nanoseconds>(t->time_since_epoch()).count(), c.nanos)
        << c.millis;
  }
}

TEST(EpochMillisToTime, RefusesNegativeNonFiniteAndUnrepresentableTimes) {
  struct Case {
    double millis;
    std::string shown;
    const char* reason;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {-1, "-1", kNegative},
      {-0.0001, "-0.0001", kNegative},
      {-inf, "-inf", kNegative},
      {std::nan(""), "NaN", kTooBig},
      {inf, "inf", kTooBig},
      {std::ldexp(1.0, 64) * 1000, "18446744073709552000000", kTooBig},
      // Seconds from 2^63 up to below 2^64 pass the duration's range but no time point holds
      // them; neither does anything past the time point's own end in 2262.
      {std::ldexp(1.0, 63) * 1000, "9223372036854776000000", kTooBig},
      {1e15, "1000000000000000", kTooBig},
  };
  for (const auto& c : cases) {
    auto t = epoch_millis_to_time(c.millis);
    ASSERT_FALSE(t.has_value()) << c.shown;
    EXPECT_EQ(t.error().code, "InvalidArg");
    EXPECT_EQ(t.error().message, "invalid epoch_millis " + c.shown + ": " + c.reason);
  }
}

TEST(EpochMillisToTime, TheLastRepresentableSecondIsAccepted) {
  const auto last = std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max());
  auto t = epoch_millis_to_time(static_cast<double>(last.count()) * 1000);
  ASSERT_TRUE(t.has_value()) << t.error().message;
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()), last);
  EXPECT_FALSE(epoch_millis_to_time(static_cast<double>(last.count() + 1) * 1000).has_value());
}

}  // namespace
}  // namespace tulv::napi
