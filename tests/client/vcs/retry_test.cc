/*
 * Checks which failures the retry loops repeat, how long they wait in between and what they return
 * when they give up. DelaySchedule is tested directly for the waits, then retry_grpc and
 * retry_rest are run against a RetryEnv. Most tests use FakeRetryClock, whose sleep records the
 * wait and moves its own time, so long schedules finish at once. Its env keeps a pointer to it, so
 * the clock must outlive the env. The tests with a second thread use util::ManualClock, which the
 * test moves by hand.
 */
#include "client/retry.h"

#include <gtest/gtest.h>

#include <expected>
#include <thread>

#include "fake_retry_env.h"
#include "util/clock.h"
#include "util/log_capture.h"

namespace tulv::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeRetryClock;

constexpr double kMiddle = 0.5;           // lands exactly on the base interval
constexpr double kTop = 1.0 - 0x1.0p-53;  // the largest draw

TEST(DelaySchedule, DefaultIntervalsDoubleUpToTheCap) {
  FakeRetryClock clock(kMiddle);
  auto env = clock.env();
  DelaySchedule schedule(RetryConfig{}, *env);
  std::vector<Nanos> delays;
  // The clock stands still here, so the elapsed-time limit cannot end the schedule and each
  // optional holds a value.
  for (int i = 0; i < 7; ++i) delays.push_back(*schedule.next_delay());
  EXPECT_EQ(delays, (std::vector<Nanos>{100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms}));
  // 6.4 s is at least 10 s / 2.0, so the base interval jumps to the cap.
  EXPECT_EQ(schedule.current_interval(), 10s);
  EXPECT_EQ(*schedule.next_delay(), 10s);
}

TEST(DelaySchedule, SpreadIsQuarterEitherSidePlusOneNanosecond) {
  struct Case {
    double random;
    Nanos first;
    Nanos second;
  };
  // The first base is 100 ms, spread over 75 to 125 ms, and the top draw reaches 1 ns past the
  // upper end.
  const Case cases[] = {
      {0.0, 75ms, 150ms},
      {kTop, 125ms + 1ns, 250ms + 1ns},
  };
  for (const Case& c : cases) {
    FakeRetryClock clock(c.random);
    auto env = clock.env();
    DelaySchedule schedule(RetryConfig{}, *env);
    EXPECT_EQ(*schedule.next_delay(), c.first) << "random " << c.random;
    // The second wait is spread around the plain 200 ms base: 0.75 * 200 = 150 ms. If the first
    // result were doubled instead, 75 ms would lead to 0.75 * 150 = 112.5 ms.
    EXPECT_EQ(*schedule.next_delay(), c.second) << "random " << c.random;
  }
}

TEST(DelaySchedule, NoWaitEndsPastThirtySecondsFromTheStart) {
  FakeRetryClock clock(kMiddle);
  auto env = clock.env();
  DelaySchedule schedule(RetryConfig{}, *env);
  Nanos total{0};
  int waits = 0;
  while (auto d = schedule.next_delay()) {
    // next_delay does not move the clock itself. Without this step no time would pass, a 10 s wait
    // would always fit into 30 s and the loop would not end.
    clock.advance(*d);
    total += *d;
    ++waits;
  }
  // 0.1 + 0.2 + ... + 6.4 + 10 = 22.7 s; another 10 s would end at 32.7 s.
  EXPECT_EQ(waits, 8);
  EXPECT_EQ(total, 22700ms);
}

TEST(DelaySchedule, TimeSpentInAttemptsCounts) {
  FakeRetryClock clock(kMiddle);
  auto env = clock.env();
  DelaySchedule schedule(RetryConfig{}, *env);
  clock.advance(29950ms);
  EXPECT_EQ(schedule.next_delay(), std::nullopt);  // 100 ms would end at 30.05 s

  // The limit counts from each schedule's own construction, so this one has its full 30 s although
  // the clock already stands at 29.95 s. The next step covers a limit that has passed before any
  // wait is added.
  DelaySchedule late(RetryConfig{}, *env);
  clock.advance(30001ms);
  EXPECT_EQ(late.next_delay(), std::nullopt);
}

TEST(DelaySchedule, WithoutElapsedLimitRetriesForeverAtTheCap) {
  FakeRetryClock clock(kMiddle);
  auto env = clock.env();
  RetryConfig config;
  // An empty limit means no end: the 1000 waits add up to 9942.7 s of fake time, far past the
  // default 30 s.
  config.max_elapsed_time.reset();
  DelaySchedule schedule(config, *env);
  Nanos last{0};
  for (int i = 0; i < 1000; ++i) {
    auto d = schedule.next_delay();
    ASSERT_TRUE(d.has_value()) << "attempt " << i;
    clock.advance(*d);
    last = *d;
  }
  EXPECT_EQ(last, 10s);
}

TEST(RetryCodes, OnlyDeadlineResourceInternalUnavailableAreTransient) {
  for (int c = 0; c <= 16; ++c) {
    bool expected = c == 4 || c == 8 || c == 13 || c == 14;
    EXPECT_EQ(is_transient_grpc(static_cast<grpc::StatusCode>(c)), expected) << "code " << c;
  }
  EXPECT_FALSE(is_transient_grpc(static_cast<grpc::StatusCode>(20)));
}

TEST(RetryCodes, RestTransientStatusesAndTransportFailures) {
  for (std::uint16_t s : {429, 502, 503, 504}) {
    EXPECT_TRUE(is_transient_rest(RestError(RestError::UnexpectedResponse{s}))) << s;
  }
  for (std::uint16_t s : {501, 418, 200}) {
    EXPECT_FALSE(is_transient_rest(RestError(RestError::UnexpectedResponse{s}))) << s;
  }
  EXPECT_FALSE(is_transient_rest(RestError(RestError::ServerError{500, "{}"})));
  EXPECT_FALSE(is_transient_rest(RestError(RestError::ClientError{404, "{}"})));
  // Without an HTTP status, the flag given to the request error decides: http with true is
  // retried, http with false is not.
  EXPECT_TRUE(is_transient_rest(
      RestError(RestError::Client{RestRequestError::http("connection refused", true)})));
  EXPECT_TRUE(is_transient_rest(
      RestError(RestError::Client{RestRequestError::body_read("timed out", true)})));
  EXPECT_FALSE(is_transient_rest(
      RestError(RestError::Client{RestRequestError::http("bad certificate", false)})));
  EXPECT_FALSE(is_transient_rest(
      RestError(RestError::Client{RestRequestError::deserialization("repo", "missing")})));
}

TEST(RetryAfterText, LargestUnitWithoutTrailingZeros) {
  struct Case {
    Nanos delay;
    const char* text;
  };
  // The unit is the largest that leaves a whole part of at least 1, so 1500 ns turns into µs while
  // 250 ns stays. Fractions go down to the nanosecond, and zero is shown in ns.
  const Case cases[] = {
      {112304671ns, "112.304671ms"},
      {1500ms, "1.5s"},
      {100ms, "100ms"},
      {10s, "10s"},
      {250ns, "250ns"},
      {1500ns, "1.5µs"},
      {0ns, "0ns"},
      {1000000001ns, "1.000000001s"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_retry_after(c.delay), c.text);
}

using Answer = std::expected<int, grpc::Status>;

TEST(RetryGrpc, RetriesTransientFailuresWithGrowingWaitsAndWarnings) {
  FakeRetryClock clock(kMiddle);
  auto env = clock.env();
  log::CaptureSink sink(log::Level::Warn);
  int attempts = 0;
  Answer answer = retry_grpc(RetryConfig{}, *env, {}, [&]() -> Answer {
    if (++attempts <= 4) return std::unexpected(grpc::Status(grpc::UNAVAILABLE, "down"));
    return 42;
  });
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, 42);
  EXPECT_EQ(attempts, 5);
  EXPECT_EQ(clock.sleeps(), (std::vector<Nanos>{100ms, 200ms, 400ms, 800ms}));
  auto events = sink.with_message("retrying gRPC call after transient error");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].target, "tulv_dev::client::retry");
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].field_text("grpc_code"), "The service is currently unavailable");
  EXPECT_EQ(events[0].field_text("retry_after"), "100ms");
  EXPECT_EQ(events[3].field_text("retry_after"), "800ms");
}

TEST(RetryGrpc, PermanentCodesReturnAtOnceWithoutWarning) {
  // ABORTED is the code of a stale write, which is therefore handed back to the caller and not
  // sent again.
  for (auto code : {grpc::NOT_FOUND, grpc::PERMISSION_DENIED, grpc::ABORTED, grpc::UNAUTHENTICATED,
                    grpc::CANCELLED, grpc::UNKNOWN, grpc::OUT_OF_RANGE}) {
    FakeRetryClock clock;
    auto env = clock.env();
    log::CaptureSink sink(log::Level::Warn);
    int attempts = 0;
    Answer answer = retry_grpc(RetryConfig{}, *env, {}, [&]() -> Answer {
      ++attempts;
      return std::unexpected(grpc::Status(code, "no"));
    });
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().error_code(), code);
    EXPECT_EQ(attempts, 1) << "code " << code;
    EXPECT_TRUE(sink.events().empty());
  }
}

TEST(RetryGrpc, GivesUpWithTheLastStatusWhenTheBudgetIsSpent) {
  FakeRetryClock clock(kMiddle);
  auto env = clock.env();
  log::CaptureSink sink(log::Level::Warn);
  int attempts = 0;
  Answer answer = retry_grpc(RetryConfig{}, *env, {}, [&]() -> Answer {
    ++attempts;
    // The number in the message shows which failure comes back: the ninth, not the first.
    return std::unexpected(
        grpc::Status(grpc::DEADLINE_EXCEEDED, "late " + std::to_string(attempts)));
  });
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(attempts, 9);  // eight waits fit into 30 s
  EXPECT_EQ(answer.error().error_message(), "late 9");
  EXPECT_EQ(sink.events().size(), 8u);
}

TEST(RetryRest, RetriesGatewayStatusesAndReturnsTheLastError) {
  FakeRetryClock clock(kMiddle);
  auto env = clock.env();
  log::CaptureSink sink(log::Level::Warn);
  using RestAnswer = std::expected<int, RestError>;
  int attempts = 0;
  RestAnswer answer = retry_rest(RetryConfig{}, *env, {}, [&]() -> RestAnswer {
    ++attempts;
    // 503 is transient and 501 is not, so the second failure ends the loop by its kind, with most
    // of the 30 s unused.
    if (attempts == 1) return std::unexpected(RestError(RestError::UnexpectedResponse{503}));
    return std::unexpected(RestError(RestError::UnexpectedResponse{501}));
  });
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(attempts, 2);
  auto events = sink.with_message("retrying REST call after transient error");
  ASSERT_EQ(events.size(), 1u);
  // The field holds the debug text, which for this variant leaves out the status, so the log does
  // not tell 503 from 502.
  EXPECT_EQ(events[0].field_text("error"), "UnexpectedResponse");
  EXPECT_EQ(events[0].field_text("retry_after"), "100ms");
}

TEST(RetryGrpc, WaitsOnTheClockItIsGiven) {
  auto clock = std::make_shared<util::ManualClock>();
  auto env = RetryEnv::from_clock(clock);
  int attempts = 0;
  Answer answer;
  std::thread caller([&] {
    answer = retry_grpc(RetryConfig{}, *env, {}, [&]() -> Answer {
      if (++attempts == 1) return std::unexpected(grpc::Status(grpc::INTERNAL, "once"));
      return 7;
    });
  });
  // The advance must come after the loop has gone to sleep: a wait begun later would count from
  // the moved clock, and the join below would hang.
  clock->wait_for_sleepers(1);
  EXPECT_EQ(attempts, 1);
  clock->advance(200ms);  // beyond any first delay (75 to 125 ms)
  caller.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(attempts, 2);
}

// A call abandoned at teardown must not sit out its wait (up to 10 s per retry).
TEST(RetryGrpc, StopEndsTheWaitAtOnceWithTheLastFailure) {
  auto clock = std::make_shared<util::ManualClock>();
  auto env = RetryEnv::from_clock(clock);
  std::stop_source stop;
  int attempts = 0;
  Answer answer;
  log::CaptureSink sink(log::Level::Warn);
  std::thread caller([&] {
    answer = retry_grpc(RetryConfig{}, *env, stop.get_token(), [&]() -> Answer {
      ++attempts;
      return std::unexpected(grpc::Status(grpc::UNAVAILABLE, "down"));
    });
  });
  clock->wait_for_sleepers(1);
  stop.request_stop();  // the clock never moves: only the stop can end the wait
  caller.join();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().error_message(), "down");
  EXPECT_EQ(attempts, 1);
  // The warning belongs to the wait, not to the next attempt: one is logged although the stop
  // prevented the retry.
  EXPECT_EQ(sink.events().size(), 1u);

  // Once stopped, a failure is not retried at all.
  attempts = 0;
  // Runs on the test's own thread, since with the stop already requested no wait holds it up; on
  // this unmoving clock a plain sleep would hang. The first attempt is still made.
  answer = retry_grpc(RetryConfig{}, *env, stop.get_token(), [&]() -> Answer {
    ++attempts;
    return std::unexpected(grpc::Status(grpc::UNAVAILABLE, "down"));
  });
  EXPECT_EQ(attempts, 1);
}

}  // namespace
}  // namespace tulv::client
