#pragma once

// An elastic pool of threads for blocking work.
//
// It starts with `min_threads` workers (one per core by default) and adds one whenever a task is
// queued while no worker is idle, up to `max_threads` (256 by default). A worker beyond the
// minimum retires after `idle_timeout` without work. Growing on demand is what lets a task
// block on another task of the same pool (wait on its handle, a lock, a channel) without
// deadlocking: the task it waits for gets a thread of its own. That holds only below the cap: at
// `max_threads`, tasks queue, and tasks that wait on queued tasks can deadlock, so no code may
// wait for pool work while holding every worker. A burst of short tasks can therefore add
// threads that a fixed pool would not (they retire again when idle); the pool is meant for
// blocking work, not for many tiny tasks. An idle worker is woken most-recently-parked first, so a
// light load keeps few threads busy and lets the others retire. With `spin`, a worker that runs
// out of work watches for a bounded moment before it parks, so that a caller handing it tasks one
// after the other does not pay a thread wake-up for each; with `return_spin` it watches on while
// a result is on its way back to such a caller (`result_sent`, `result_taken`).
//
// Tasks: `submit` returns a `TaskHandle` to wait on or poll; `spawn` is fire and forget. A task
// that throws is a panic: it is reported (util/panic.h) and ends as `TaskError::Panicked`
// (spawned tasks: logged at ERROR); the worker lives on. Each worker has its own alternate signal
// stack, so that its stack overflow can be reported.
// A task runs inside the log span that was current where it was queued, so the events of a
// method body's helpers reach the call that started them; work that belongs to no call is
// queued with `log::TaskSpan::None`.
//
// Thread-safety: every member may be called from any thread, pool threads included.
//
// Lifetime: destroying the pool (or `shutdown`) stops it without waiting: queued tasks that have
// not started are dropped (their handles report `Dropped`), running tasks finish on their
// workers, which then end. Workers own the pool's shared state, so destruction from a pool thread
// is safe. Nothing joins on destruction; a caller that must know every worker has ended (tests,
// orderly exit) calls `join` or, when it may not wait long, `join_for`; both refuse to run on a
// pool thread. Tasks must not own the
// objects whose destructors wait for them; hold `std::weak_ptr`s and a stop token instead.
//
// Lanes: tasks queued through a `Lane` wait in that lane's own queue; a worker that is free takes
// the oldest task of the lane next in turn, so the lanes with queued work take turns and one
// lane's long queue cannot hold back another's tasks (tasks queued directly on the pool form one
// more lane). Closing a lane drops its queued tasks unstarted and refuses later ones; its running
// tasks finish. One lane per client of a shared pool (a JavaScript environment) lets that client
// leave without its backlog still taking the pool's workers.

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "util/fault.h"
#include "util/log.h"
#include "util/oneshot.h"
#include "util/panic.h"

namespace tulv::util {

struct TaskError {
  enum class Kind {
    Dropped,   // the pool stopped before the task started
    Panicked,  // the task ended by an exception
  };
  Kind kind;
  std::string message;  // the exception's text for Panicked

  // "task dropped: the pool stopped" / "task panicked: {message}".
  std::string to_string() const;
  friend bool operator==(const TaskError&, const TaskError&) = default;
};

// The result of a submitted task, to wait for once. Move-only. Dropping the handle does not
// cancel the task.
template <class T>
class TaskHandle {
 public:
  using Result = std::expected<T, TaskError>;

  // Blocks until the task ends, then hands over its result. Call once; later calls return
  // Dropped.
  Result get() {
    auto r = rx_.recv();
    if (!r) return std::unexpected(TaskError{TaskError::Kind::Dropped, {}});
    return std::move(*r);
  }
  // The result if the task has ended; nullopt while it is queued or running.
  std::optional<Result> try_get() {
    auto r = rx_.try_recv();
    if (r) return std::move(*r);
    if (r.error() == OneshotError::Empty) return std::nullopt;
    return Result(std::unexpected(TaskError{TaskError::Kind::Dropped, {}}));
  }
  bool ready() const { return rx_.ready(); }
  // Blocks until the task ends; false when `stop` is requested first.
  bool wait(const std::stop_token& stop = {}) const { return rx_.wait(stop); }
  // Runs `callback` exactly once when the task ends (see `OneshotReceiver::on_ready`).
  void on_ready(std::move_only_function<void()> callback) { rx_.on_ready(std::move(callback)); }

 private:
  friend class ThreadPool;
  explicit TaskHandle(OneshotReceiver<Result> rx) : rx_(std::move(rx)) {}
  mutable OneshotReceiver<Result> rx_;
};

struct ThreadPoolOptions {
  // Thread name, cut to the 15 bytes the kernel keeps.
  std::string name = "tulv-pool";
  // Workers kept when idle; nullopt means one per core.
  std::optional<std::size_t> min_threads;
  std::size_t max_threads = 256;
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(10);
  // How long a worker that ran out of work keeps watching for more before it parks (one worker
  // at a time; the others park at once). A task
  // queued meanwhile is taken without waking a thread (two kernel calls, tens of microseconds
  // when the machine is busy); the cost is that much CPU each time the pool goes idle, none once
  // it is.
  std::chrono::microseconds spin{0};
  // How long, at most, that worker keeps watching while a result is on its way back to a
  // submitter outside the pool (`result_sent` without `result_taken` since): such a submitter
  // usually queues its next task right after taking the result, and how long the result takes to
  // reach it (the submitter's thread waking) is the machine's, often more than `spin`. From the
  // submitter's `result_taken` the worker watches `spin` more. Off when `spin` is off.
  std::chrono::microseconds return_spin{0};
  // Whether a parked worker sleeps under the batch scheduling policy, so that its wake-up does
  // not preempt the thread running where it is placed: it waits for that thread to block or
  // use up its slice, or for another core. For a pool whose submitter must keep its core (the
  // JavaScript thread) more than a task must start at once. A worker runs its tasks under the
  // normal policy again, so threads started by a task do not inherit the batch one.
  bool wake_without_preempting = false;
  // Whether a parked worker sleeps kept off the core its pool's last submitter from outside the
  // pool ran on, so that the wake-up places it on another core: a worker placed on the
  // submitter's core takes that core from it for a whole slice when the submitter's own slice
  // ends, or at once. For a pool whose submitter must keep its core (the JavaScript thread). A
  // worker runs its tasks on every core it may use again, so threads started by a task do not
  // inherit the narrowed set.
  bool wake_off_submitter_core = false;
};

class ThreadPool {
 public:
  explicit ThreadPool(ThreadPoolOptions options = {});
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

  // Queues `fn`; its result (or why there is none) arrives through the handle. After shutdown
  // the handle reports Dropped at once.
  template <class F>
  auto submit(F&& fn, log::TaskSpan span = log::TaskSpan::Inherit)
      -> TaskHandle<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    auto [tx, rx] = oneshot<typename TaskHandle<R>::Result>();
    enqueue(
        [fn = std::forward<F>(fn), tx = std::move(tx)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              tx.send({});
            } else {
              tx.send(fn());
            }
          } catch (...) {
            std::string error = describe_exception(std::current_exception());
            report_panic(error, kUnknownLocation);
            tx.send(std::unexpected(TaskError{TaskError::Kind::Panicked, std::move(error)}));
          }
        },
        span);
    return TaskHandle<R>(std::move(rx));
  }

  // Queues `task` with nobody to wait for it. False (and `task` dropped) after shutdown.
  bool spawn(std::move_only_function<void()> task, log::TaskSpan span = log::TaskSpan::Inherit);

  // Stops the pool without waiting (see the class comment). Idempotent.
  void shutdown();
  // Stops the pool and waits until every worker has ended. Refused on a pool thread, where it
  // would wait for itself.
  std::expected<void, Fault> join();
  // Stops the pool and waits at most `timeout` for every worker to end: true when they all did,
  // false when a task still runs (or on a pool thread, where nothing is waited for).
  bool join_for(std::chrono::milliseconds timeout);

  // A result of this pool's work is on its way to a submitter outside the pool, which will likely
  // queue more once it takes it (see `return_spin`). Any thread; a relaxed store and a clock read.
  void result_sent() noexcept;
  // That submitter took the results sent so far. Any thread.
  void result_taken() noexcept;

  // True on one of this pool's threads.
  bool on_pool_thread() const;

  class Lane;
  // A new lane of this pool (see the class comment).
  std::shared_ptr<Lane> lane();

  // Requested when the pool stops, so long-lived tasks can end their waits (a cancellable sleep,
  // a channel receive) instead of outliving the pool by a whole period.
  std::stop_token stop_token() const;

  struct Stats {
    std::size_t threads;       // workers alive (or starting)
    std::size_t idle;          // workers waiting for a task
    std::size_t queued;        // tasks not yet started
    std::size_t peak_threads;  // most workers alive at once
  };
  Stats stats() const;

  struct State;
  struct LaneQueue;

  // The text of an exception: its `what()`, or "unknown exception".
  static std::string describe_exception(std::exception_ptr e);

 private:
  friend class Lane;
  static bool enqueue(const std::shared_ptr<State>& state, const std::shared_ptr<LaneQueue>& lane,
                      std::move_only_function<void()> task, log::TaskSpan span);
  bool enqueue(std::move_only_function<void()> task, log::TaskSpan span);

  std::shared_ptr<State> state_;
};

// A queue of its own on a pool. Dropping it closes it.
class ThreadPool::Lane {
 public:
  Lane(std::shared_ptr<State> state, std::shared_ptr<LaneQueue> queue);
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  ~Lane();

  // Queues `task` in this lane. False (and `task` dropped) once the lane is closed or the pool
  // stopped.
  bool spawn(std::move_only_function<void()> task, log::TaskSpan span = log::TaskSpan::Inherit);
  // As `ThreadPool::result_sent` and `result_taken`, for the lane's pool.
  void result_sent() noexcept;
  void result_taken() noexcept;
  // Drops the lane's queued tasks unstarted, on the calling thread with no lock held, and refuses
  // later ones. Idempotent.
  void close();

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<LaneQueue> queue_;
};

}  // namespace tulv::util
