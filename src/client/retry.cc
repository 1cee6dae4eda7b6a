/*
 * Decides which failures are worth another try and how long to wait before it. A `DelaySchedule`
 * draws randomised, growing delays until its time budget is used up, taking time and randomness
 * from a `RetryEnv`, which is backed by the real clock or by one the caller supplies. The
 * functions in `detail` log a retry with its delay.
 */
#include "client/retry.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <thread>

#include "util/clock.h"
#include "util/log.h"
#include "util/no_destructor.h"

namespace tulv::client {
namespace {

constexpr const char* kRetryTarget = "tulv_dev::client::retry";

double system_random_fraction() {
  // Each thread seeds a generator of its own, so no lock is needed.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  // The top 53 bits make a double in [0, 1) with every value equally likely.
  return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

// A float count of nanoseconds back to a duration: whole seconds by floor, the nanoseconds
// within the second truncated.
Nanos to_nanos(double ns) {
  // Written as a negation so that NaN ends here too, along with zero and negative values.
  if (!(ns > 0)) return Nanos(0);
  double secs = std::floor(ns / 1e9);
  // A 64-bit count of nanoseconds ends near 9.22e9 seconds, so larger values are capped before the
  // casts could overflow.
  if (secs >= 9.2e9) return Nanos::max();
  auto whole = static_cast<std::int64_t>(secs);
  auto rest = static_cast<std::int64_t>(ns - secs * 1e9);
  return std::chrono::seconds(whole) + Nanos(rest);
}

double as_double(Nanos d) { return static_cast<double>(d.count()); }

}  // namespace

std::shared_ptr<const RetryEnv> RetryEnv::system() {
  static const util::NoDestructor<std::shared_ptr<const RetryEnv>> env(
      std::make_shared<const RetryEnv>(RetryEnv{
          .now = [] { return std::chrono::steady_clock::now(); },
          .sleep =
              [](Nanos d, const std::stop_token& stop) {
                // True only when the full time has passed; a wait cut short by a stop request
                // gives false, which callers take as no further try.
                return util::Clock::real()->sleep_for(d, stop) == util::SleepResult::Elapsed;
              },
          .random_fraction = system_random_fraction,
      }));
  return *env;
}

std::shared_ptr<const RetryEnv> RetryEnv::from_clock(std::shared_ptr<util::Clock> clock) {
  return std::make_shared<const RetryEnv>(RetryEnv{
      .now = [clock] { return clock->now(); },
      .sleep =
          [clock](Nanos d, const std::stop_token& stop) {
            return clock->sleep_for(d, stop) == util::SleepResult::Elapsed;
          },
      .random_fraction = system_random_fraction,
  });
}

bool is_transient_grpc(grpc::StatusCode code) {
  auto c = static_cast<unsigned>(code);
  // The mask has bits 4, 8, 13 and 14 set: DEADLINE_EXCEEDED, RESOURCE_EXHAUSTED, INTERNAL and
  // UNAVAILABLE. The range test comes first, as shifting by the width of the type or more is
  // undefined.
  return c <= 14 && ((0x6110u >> c) & 1u) != 0;
}

bool is_transient_rest(const RestError& error) {
  if (const auto* unexpected = std::get_if<RestError::UnexpectedResponse>(&error.kind())) {
    switch (unexpected->status) {
      case 429:
      case 502:
      case 503:
      case 504:
        return true;
      default:
        return false;
    }
  }
  if (const auto* client = std::get_if<RestError::Client>(&error.kind())) {
    return client->error.is_timeout_or_connect();
  }
  return false;
}

std::string format_retry_after(Nanos delay) {
  std::int64_t ns = delay.count();
  if (ns < 0) ns = 0;
  struct Unit {
    std::int64_t size;
    int digits;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
  for (const Unit& unit : kUnits) {
    // Picks the largest unit that fits; nanoseconds always match, so 0 gives "0ns".
    if (ns < unit.size && unit.size != 1) continue;
    std::int64_t whole = ns / unit.size;
    std::int64_t frac = ns % unit.size;
    if (frac == 0) return fmt::format("{}{}", whole, unit.name);
    // Padding to the unit's digits keeps the leading zeros: 1,000,050 ns has the fraction 50,
    // padded to "000050" and trimmed to "00005", which gives "1.00005ms".
    std::string frac_text = fmt::format("{:0{}}", frac, unit.digits);
    while (!frac_text.empty() && frac_text.back() == '0') frac_text.pop_back();
    return fmt::format("{}.{}{}", whole, frac_text, unit.name);
  }
  return "0ns";
}

// The time budget starts here, not at the first failure. Only a pointer to `env` is kept, so the
// environment must outlive the schedule.
DelaySchedule::DelaySchedule(const RetryConfig& config, const RetryEnv& env)
    : config_(config),
      env_(&env),
      current_interval_(config.initial_interval),
      start_time_(env.now()) {}

std::optional<Nanos> DelaySchedule::next_delay() {
  Nanos elapsed = std::chrono::duration_cast<Nanos>(env_->now() - start_time_);
  if (config_.max_elapsed_time && elapsed > *config_.max_elapsed_time) return std::nullopt;

  double r = env_->random_fraction();
  double c = as_double(current_interval_);
  double f = config_.randomization_factor;
  double low = c - f * c;
  double high = c + f * c;
  // The + 1 makes the upper end reachable once the fraction is cut off. With an interval of 100 ns
  // and a factor of 0.5 the range is 50 to 150: r = 0.5 gives 100.5, cut to 100, and r = 0.999
  // gives 150.899, cut to 150.
  Nanos delay = to_nanos(low + r * (high - low + 1));

  // Growth starts from the plain interval, not the randomised delay. With a maximum of 60 s and a
  // multiplier of 1.5, an interval of 40 s or more goes straight to 60 s.
  if (c >= as_double(config_.max_interval) / config_.multiplier) {
    current_interval_ = config_.max_interval;
  } else {
    current_interval_ = to_nanos(c * config_.multiplier);
  }

  // Refuses a delay that would end past the budget, so the caller gives up now instead of sleeping
  // first. A delay ending exactly on the limit is allowed.
  if (config_.max_elapsed_time && elapsed + delay > *config_.max_elapsed_time) {
    return std::nullopt;
  }
  return delay;
}

namespace detail {

void warn_grpc_retry(const grpc::Status& status, Nanos delay) {
  TULV_WARN(kRetryTarget, "retrying gRPC call after transient error",
            {"grpc_code", std::string(grpc_code_description(status.error_code()))},
            {"retry_after", log::debug(format_retry_after(delay))});
}

void warn_rest_retry(const RestError& error, Nanos delay) {
  TULV_WARN(kRetryTarget, "retrying REST call after transient error",
            {"error", log::debug(error.debug_string())},
            {"retry_after", log::debug(format_retry_after(delay))});
}

}  // namespace detail
}  // namespace tulv::client
