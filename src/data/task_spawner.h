#pragma once

// The starter of long-lived tasks (the write-back sweeper, the realtime watchers): the host
// supplies how a task is started (the JavaScript binding: on its background runtime), and
// `TaskSpawner` adds what every start needs whatever the runtime: the task runs inside the
// submitter's log span unless the submission says otherwise, and a start that fails (no thread
// could be created, or the runtime's start function threw) comes back as a `SpawnError`, never
// as an exception.
//
// Tasks are move-only (a watcher owns its stream). A task that could not be started is
// destroyed before the spawner returns, on the calling thread: tasks hold weak references to
// what they work on, so that release is cheap and may happen under the caller's lock.
//
// Thread-safety: a `TaskSpawner` is a shared, immutable value; copy it freely and call it from
// any thread. Lifetime: nothing joins or aborts a task through its `SpawnedTask`.

#include <atomic>
#include <concepts>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "util/log.h"

namespace tulv::data {

// A started long-lived task, as far as its starter cares: whether it has ended.
class SpawnedTask {
 public:
  SpawnedTask() = default;
  explicit SpawnedTask(std::shared_ptr<const std::atomic<bool>> finished)
      : finished_(std::move(finished)) {}
  bool valid() const { return finished_ != nullptr; }
  bool finished() const { return finished_ && finished_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<const std::atomic<bool>> finished_;
};

// Why a task was not started.
struct SpawnError {
  std::string message;  // the runtime's reason, e.g. the thread library's error text

  // "could not start a task: {message}".
  std::string to_string() const;
  friend bool operator==(const SpawnError&, const SpawnError&) = default;
};

using SpawnResult = std::expected<SpawnedTask, SpawnError>;
using SpawnTask = std::move_only_function<void()>;

class TaskSpawner {
 public:
  // The runtime's half: starts `task` as given. It may fail by its result or by throwing.
  using StartFn = std::function<SpawnResult(SpawnTask task)>;

  template <class F>
  requires(!std::same_as<std::remove_cvref_t<F>, TaskSpawner> &&
           std::is_invocable_r_v<SpawnResult, F&, SpawnTask>)
      TaskSpawner(
          F&& start)  // NOLINT(google-explicit-constructor): a spawner is its start function
      : start_(std::make_shared<const StartFn>(std::forward<F>(start))) {}

  // Starts `task`. With `TaskSpan::Inherit` it runs inside the span current here; background
  // tasks that belong to no call pass `TaskSpan::None`.
  SpawnResult operator()(SpawnTask task, log::TaskSpan span = log::TaskSpan::Inherit) const;

 private:
  std::shared_ptr<const StartFn> start_;
};

// The default spawner: a detached thread per task. A task that throws is logged at ERROR and
// ends; the process lives on.
TaskSpawner detached_thread_spawner();

}  // namespace tulv::data
