#include "data/task_spawner.h"

#include <exception>
#include <thread>

#include "util/alt_signal_stack.h"
#include "util/detached_thread.h"
#include "util/thread_pool.h"

namespace tulv::data {
namespace {
constexpr std::string_view kTarget = "tulvfs_core::task_spawner";
}  // namespace

std::string SpawnError::to_string() const { return "could not start a task: " + message; }

SpawnResult TaskSpawner::operator()(SpawnTask task, log::TaskSpan span) const {
  SpawnTask in_span = [span = log::span_for_task(span), task = std::move(task)]() mutable {
    const auto entered = span.enter();
    task();
    // The task's captures go while its span is still entered, so their last events land there.
    task = nullptr;
  };
  try {
    return (*start_)(std::move(in_span));
  } catch (...) {
    return std::unexpected(
        SpawnError{util::ThreadPool::describe_exception(std::current_exception())});
  }
}

TaskSpawner detached_thread_spawner() {
  return [](SpawnTask task) -> SpawnResult {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::string error;
    const bool started = util::start_detached_thread(
        [task = std::move(task), finished]() mutable {
          // A fault here is reported like one on any thread of the module.
          util::ensure_alt_signal_stack();
          try {
            task();
          } catch (...) {
            TULV_ERROR(kTarget, "spawned task ended by an exception",
                       {"error", util::ThreadPool::describe_exception(std::current_exception())});
          }
          task = nullptr;
          finished->store(true, std::memory_order_release);
        },
        &error);
    if (!started) return std::unexpected(SpawnError{std::move(error)});
    return SpawnedTask(std::move(finished));
  };
}

}  // namespace tulv::data
