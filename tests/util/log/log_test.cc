/*
 * Checks the logging macros, emit() and spans by installing a CaptureSink as subscriber and
 * reading back the events it caught. An event passes the level check first, then carries its
 * fields and the names of the spans around it, innermost first. The entered span belongs to a
 * thread, while a span's parent is fixed when it is created. A sink subscribes for as long as it
 * lives, so the tests without one, or after the last is gone, expect logging to be off.
 */
#include "util/log.h"

#include <gtest/gtest.h>

#include <thread>

#include "util/log_capture.h"

namespace tulv::log {
namespace {

constexpr std::string_view kTarget = "tulvfs_core::test";

TEST(Log, NothingIsEvaluatedWithoutASubscriber) {
  int evaluated = 0;
  auto message = [&] {
    ++evaluated;
    return std::string("costly");
  };
  // The macro must test the level before it evaluates its arguments; a plain function call would
  // build the message first.
  TULV_DEBUG(kTarget, message());
  EXPECT_EQ(evaluated, 0);
  EXPECT_FALSE(enabled(Level::Error));
}

TEST(Log, EventsBelowTheSubscribersLevelAreDropped) {
  CaptureSink sink(Level::Warn);
  TULV_INFO(kTarget, "quiet");
  TULV_WARN(kTarget, "loud", {"attempt", 2u});
  TULV_ERROR(kTarget, "louder");
  auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "loud");
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(events[0].target, kTarget);
  EXPECT_EQ(events[1].message, "louder");
}

TEST(Log, FieldsKeepTheirKindsAndOrder) {
  CaptureSink sink;
  // 1 << 63 does not fit a signed 64-bit integer, so this value shows that unsigned fields keep
  // their own kind.
  TULV_INFO(kTarget, "", {"u", std::uint64_t{1} << 63}, {"flag", true}, {"text", "abc"},
            {"signed", -3}, {"error", debug("Stale")});
  auto e = sink.events().at(0);
  ASSERT_EQ(e.fields.size(), 5u);
  EXPECT_EQ(e.fields[0].first, "u");
  EXPECT_EQ(std::get<std::uint64_t>(e.fields[0].second), std::uint64_t{1} << 63);
  EXPECT_EQ(std::get<bool>(e.fields[1].second), true);
  EXPECT_EQ(std::get<std::string>(e.fields[2].second), "abc");
  EXPECT_EQ(std::get<std::int64_t>(e.fields[3].second), -3);
  EXPECT_EQ(std::get<DebugText>(e.fields[4].second).text, "Stale");
}

TEST(Log, SpanParentIsFixedAtCreationAndCarriesAcrossThreads) {
  CaptureSink sink;
  auto outer = Span::create(Level::Info, "tulv_fs", kTarget, {{"tulv_instance_id", 7u}});
  Span inner;
  {
    auto entered = outer.enter();
    // Created while `outer` is entered, which makes `outer` its parent even after that scope ends.
    inner = Span::create(Level::Debug, "lookup", kTarget, {{"ino", 1u}});
  }
  // Entered on another thread, the inner span still sits under the outer one.
  std::thread([&] {
    auto entered = inner.enter();
    TULV_DEBUG(kTarget, "inside");
  }).join();
  // No span is entered on this thread any more, and the one entered on the worker must not show
  // here.
  TULV_DEBUG(kTarget, "outside");
  auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].spans, (std::vector<std::string>{"lookup", "tulv_fs"}));
  EXPECT_TRUE(events[1].spans.empty());
  ASSERT_NE(inner.data(), nullptr);
  EXPECT_EQ(inner.data()->parent(), outer.data());
}

TEST(Log, UnwantedSpanStandsForItsParent) {
  CaptureSink sink(Level::Info);
  auto outer = Span::create_always(Level::Info, "tulv_fs", kTarget);
  auto entered = outer.enter();
  // Debug is below the sink's level, so no new span is made and `quiet` shares the data of
  // `outer`.
  auto quiet = Span::create(Level::Debug, "lookup", kTarget);
  EXPECT_EQ(quiet.data(), outer.data());
  quiet.record({"ino", 5u});  // must not land on the parent
  EXPECT_TRUE(outer.data()->fields().empty());
  std::thread([&] {
    auto e = quiet.enter();
    TULV_WARN(kTarget, "from a worker");
  }).join();
  EXPECT_EQ(sink.events().at(0).spans, std::vector<std::string>{"tulv_fs"});
}

TEST(Log, ExplicitAndAbsentParents) {
  CaptureSink sink;
  auto a = Span::create(Level::Info, "a", kTarget);
  auto b = Span::create(Level::Info, "b", kTarget);
  auto entered = a.enter();
  // `a` is the entered span, yet the explicit parent `b` replaces it.
  emit(Level::Info, kTarget, "explicit", {}, ParentKind::Explicit, &b);
  emit(Level::Info, kTarget, "none", {}, ParentKind::None);
  auto events = sink.events();
  EXPECT_EQ(events[0].spans, std::vector<std::string>{"b"});
  EXPECT_TRUE(events[1].spans.empty());
}

TEST(Log, RecordReplacesAFieldInPlace) {
  CaptureSink sink;
  auto span = Span::create(Level::Info, "open", kTarget, {{"ino", 3u}, {"fh", 0u}});
  span.record({"fh", 9u});
  // "fh" keeps its place at index 1 with the new value, while "size" is new and makes three
  // fields.
  span.record({"size", 4u});
  auto fields = span.data()->fields();
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[1].name, "fh");
  EXPECT_EQ(std::get<std::uint64_t>(fields[1].value), 9u);
}

TEST(Log, ConcurrentEmittersAndSubscriberChurn) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto s = Span::create(Level::Debug, "op", kTarget);
        auto e = s.enter();
        TULV_DEBUG(kTarget, "tick", {"n", 1});
      }
    });
  }
  // Sinks come and go while the emitters run, so a subscriber can disappear in the middle of a
  // span or an event.
  for (int i = 0; i < 200; ++i) {
    CaptureSink sink(Level::Debug);
  }
  stop = true;
  for (auto& t : threads) t.join();
  // With the last sink destroyed, even Error must be off again.
  EXPECT_FALSE(enabled(Level::Error));
}

}  // namespace
}  // namespace tulv::log
