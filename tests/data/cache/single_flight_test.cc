/*
 * Tests that concurrent calls for one key run a single load and share its outcome, whether a value
 * or an exception. Each test holds the load open on a promise, waits until a second caller has
 * joined, then releases it and collects both results.
 */
#include "data/cache/single_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace tulv::data {
namespace {

using Flights = SingleFlight<int, std::string>;

TEST(SingleFlight, CallersArrivingDuringALoadShareItsResult) {
  Flights flights;
  std::atomic<int> loads{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto slow = [&] {
    ++loads;
    released.wait();
    return std::string("content");
  };
  auto first = std::async(std::launch::async, [&] { return flights.run(1, slow); });
  // The second caller joins while the first one's load is held open.
  auto second = std::async(std::launch::async, [&] { return flights.run(1, slow); });
  // Without this wait the load could end before the second caller arrives; that caller would then
  // load for itself and the count would be 2.
  flights.wait_for_waiters(1, 1);
  // Another key is never joined to it.
  EXPECT_EQ(flights.run(2, [] { return std::string("other"); }).result, "other");
  // Has to come before the two gets: the load waits for this promise, so collecting first would
  // block forever.
  release.set_value();
  auto a = first.get();
  auto b = second.get();
  EXPECT_EQ(a.result, "content");
  EXPECT_EQ(b.result, "content");
  // Either task may reach the key first, so the test checks only that exactly one of them led.
  EXPECT_NE(a.led, b.led);
  EXPECT_EQ(loads.load(), 1);

  // Once a load has ended, the next caller loads again.
  EXPECT_TRUE(flights.run(1, [] { return std::string("again"); }).led);
}

TEST(SingleFlight, AFailingLoadReachesEveryCallerAndLeavesNothingBehind) {
  Flights flights;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto failing = [&]() -> std::string {
    released.wait();
    throw std::runtime_error("load failed");
  };
  auto first = std::async(std::launch::async, [&] { return flights.run(1, failing); });
  auto second = std::async(std::launch::async, [&] { return flights.run(1, failing); });
  flights.wait_for_waiters(1, 1);
  release.set_value();
  EXPECT_THROW(first.get(), std::runtime_error);
  EXPECT_THROW(second.get(), std::runtime_error);
  EXPECT_EQ(flights.run(1, [] { return std::string("fine"); }).result, "fine");
}

}  // namespace
}  // namespace tulv::data
