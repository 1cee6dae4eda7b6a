/*
 * Checks how tasks are started on detached threads and what the submitter learns of them. A
 * spawner takes a move-only callable and an optional span mode and returns either a handle with a
 * finished flag or an error. Exceptions are kept in at both ends: one thrown by the task becomes a
 * log record, and one thrown by the start function becomes the returned error. Detached threads
 * cannot be joined, so the tests wait on a promise or on the flag.
 */
#include "data/task_spawner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "util/log_capture.h"

namespace tulv::data {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "tulvfs_core::test";

// Waits for the handle's flag, which the thread sets after the task has returned.
bool wait_finished(const SpawnedTask& task) {
  // The limit turns a flag that is never set into a failed check instead of a hung test.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!task.finished() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  return task.finished();
}

TEST(DetachedThreadSpawner, RunsAMoveOnlyTaskAndReportsItsEnd) {
  auto owned = std::make_unique<int>(42);  // a task that owns what it works on, like a stream
  std::promise<int> seen;
  // The future must be taken first, because the promise is then moved into the task.
  auto result = seen.get_future();
  auto spawned = detached_thread_spawner()(
      [owned = std::move(owned), seen = std::move(seen)]() mutable { seen.set_value(*owned); });
  ASSERT_TRUE(spawned) << spawned.error().to_string();
  ASSERT_TRUE(spawned->valid());
  EXPECT_EQ(result.get(), 42);
  EXPECT_TRUE(wait_finished(*spawned));
}

TEST(DetachedThreadSpawner, ATaskRunsInTheSubmittersSpanUnlessToldOtherwise) {
  log::CaptureSink sink;
  const auto span = log::Span::create_always(log::Level::Info, "tulv_fs", kTarget);
  struct Case {
    log::TaskSpan mode;
    std::vector<std::string> spans;
  };
  const Case cases[] = {{log::TaskSpan::Inherit, {"tulv_fs"}}, {log::TaskSpan::None, {}}};
  for (const Case& c : cases) {
    sink.clear();
    std::promise<void> done;
    auto ended = done.get_future();
    {
      // The span is entered only while the task is submitted. The thread may run after this scope
      // has ended, so the inherited span has to travel with the task.
      const auto entered = span.enter();
      auto spawned = detached_thread_spawner()(
          [done = std::move(done)]() mutable {
            TULV_INFO(kTarget, "from the task");
            done.set_value();
          },
          c.mode);
      ASSERT_TRUE(spawned);
    }
    // The task logs before it sets the promise, so the event is in the sink once this returns.
    ended.get();
    auto events = sink.with_message("from the task");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].spans, c.spans) << "mode " << static_cast<int>(c.mode);
  }
}

TEST(DetachedThreadSpawner, ATaskThatThrowsIsLoggedAndEnds) {
  log::CaptureSink sink;
  auto spawned = detached_thread_spawner()([] { throw std::runtime_error("stream broke"); });
  ASSERT_TRUE(spawned);
  // The sink is read only after the flag is set, so the error record has to be written before the
  // flag.
  ASSERT_TRUE(wait_finished(*spawned));
  auto errors = sink.with_message("spawned task ended by an exception");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, log::Level::Error);
  EXPECT_EQ(errors[0].field_text("error"), "stream broke");
}

TEST(TaskSpawner, AStartFunctionThatThrowsIsAnErrorAndDropsTheTask) {
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  // The task is taken by value, so unwinding from the throw destroys it along with what it
  // captured.
  TaskSpawner spawner = [](SpawnTask) -> SpawnResult { throw std::bad_alloc(); };
  auto spawned = spawner([owned = std::move(owned)] {});
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().to_string(), "could not start a task: std::bad_alloc");
  // The capture held the last strong reference, so expiry proves that no copy of the task was left
  // behind.
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tulv::data
