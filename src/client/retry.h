#pragma once

// Retry of the service client's calls: the settings (`RetryConfig`), which failures are
// transient, the randomised growing delay schedule (`DelaySchedule`) and the two retry loops
// (gRPC and REST) that wait between attempts and log each retry at WARN.
//
// Time and randomness come from a `RetryEnv` so that tests can run the whole schedule against a
// fake clock in microseconds. A schedule is private to the operation (or listing page) that
// runs it; nothing here is shared between calls.

#include <grpcpp/support/status.h>

#include <chrono>
#include <concepts>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "client/error.h"

namespace tulv::util {
class Clock;
}

namespace tulv::client {

using Nanos = std::chrono::nanoseconds;

// Delay settings of every call of a client.
struct RetryConfig {
  // No attempt starts a wait that would end later than this after the call began; absent means
  // retry for as long as failures last.
  std::optional<Nanos> max_elapsed_time = std::chrono::seconds(30);
  double multiplier = 2.0;
  // Half-width of the random spread around the base delay, as a fraction of it.
  double randomization_factor = 0.25;
  Nanos initial_interval = std::chrono::milliseconds(100);
  Nanos max_interval = std::chrono::seconds(10);
  // The longest one attempt may run before the bytes it carries are counted (see
  // `attempt_time_limit` in client/call.h). Tests shorten it.
  Nanos attempt_time_limit = std::chrono::seconds(30);

  friend bool operator==(const RetryConfig&, const RetryConfig&) = default;
};

// The clock, the sleep and the random source of the retry loops. The default reads the steady
// clock, sleeps the calling thread and draws from a per-thread generator.
struct RetryEnv {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits for the delay; false when `stop` was requested first (the wait then ends at once).
  std::function<bool(Nanos, const std::stop_token& stop)> sleep;
  // A uniformly distributed fraction in [0, 1) with 53 bits of precision.
  std::function<double()> random_fraction;

  static std::shared_ptr<const RetryEnv> system();
  // Time from `clock` (a manual clock in the tests of the layers above), randomness from the
  // per-thread generator.
  static std::shared_ptr<const RetryEnv> from_clock(std::shared_ptr<util::Clock> clock);
};

// How many attempts a call makes: as many as its delay schedule allows, or one, for a caller that
// waits between attempts itself without holding what it holds during the call.
enum class Attempts { Retried, One };

// gRPC codes worth another attempt: DeadlineExceeded, ResourceExhausted, Internal, Unavailable.
bool is_transient_grpc(grpc::StatusCode code);
// REST failures worth another attempt: answers with status 429, 502, 503 or 504, and HTTP client
// failures that are time-outs or connection failures.
bool is_transient_rest(const RestError& error);

// A delay as the retry event shows it: "112.304671ms", "1.5s", "100ms", "250ns".
std::string format_retry_after(Nanos delay);

// The delay state of one operation or one listing page.
class DelaySchedule {
 public:
  // Reads the clock: the schedule's time budget starts now.
  DelaySchedule(const RetryConfig& config, const RetryEnv& env);

  // The wait before the next attempt, or nothing when no further attempt may start.
  std::optional<Nanos> next_delay();
  Nanos current_interval() const { return current_interval_; }

 private:
  RetryConfig config_;
  const RetryEnv* env_;
  Nanos current_interval_;
  std::chrono::steady_clock::time_point start_time_;
};

namespace detail {
void warn_grpc_retry(const grpc::Status& status, Nanos delay);
void warn_rest_retry(const RestError& error, Nanos delay);
}  // namespace detail

// Runs `attempt` (a callable returning std::expected<T, grpc::Status>) until it succeeds, fails
// with a code that is not transient, or the schedule gives no further delay. Each call of
// `attempt` must build its own request and context: nothing of a failed attempt is reused.
// A call abandoned through `stop` retries no more: a wait in progress ends at once, and the last
// failure is returned without a further event.
template <class Attempt>
auto retry_grpc(const RetryConfig& config, const RetryEnv& env, const std::stop_token& stop,
                Attempt&& attempt) -> std::invoke_result_t<Attempt&> {
  DelaySchedule schedule(config, env);
  for (;;) {
    auto result = attempt();
    if (result.has_value()) return result;
    const grpc::Status& status = result.error();
    if (!is_transient_grpc(status.error_code())) return result;
    if (stop.stop_requested()) return result;
    std::optional<Nanos> delay = schedule.next_delay();
    if (!delay) return result;
    detail::warn_grpc_retry(status, *delay);
    if (!env.sleep(*delay, stop)) return result;
  }
}

// The REST counterpart: `attempt` returns std::expected<T, RestError>.
template <class Attempt>
auto retry_rest(const RetryConfig& config, const RetryEnv& env, const std::stop_token& stop,
                Attempt&& attempt) -> std::invoke_result_t<Attempt&> {
  DelaySchedule schedule(config, env);
  for (;;) {
    auto result = attempt();
    if (result.has_value()) return result;
    if (!is_transient_rest(result.error())) return result;
    if (stop.stop_requested()) return result;
    std::optional<Nanos> delay = schedule.next_delay();
    if (!delay) return result;
    detail::warn_rest_retry(result.error(), *delay);
    if (!env.sleep(*delay, stop)) return result;
  }
}

}  // namespace tulv::client
