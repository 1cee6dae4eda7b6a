#include "util/thread_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "util/alt_signal_stack.h"
#include "util/log.h"
#include "util/panic.h"

namespace tulv::util {

namespace {
constexpr const char* kTarget = "tulv::util::thread_pool";
constexpr std::size_t kMaxThreadName = 15;
}  // namespace

using Task = std::move_only_function<void()>;

// A queued task with the span it runs in, taken from the submitter's thread.
struct QueuedTask {
  Task task;
  log::Span span;
};

// A worker with nothing to do, spinning or parked. Owned by its worker and by a claimer about to
// wake it: it is on the idle stack only while the worker waits, and every pointer to it is removed
// under `mu` before the worker goes on. A claimer notifies after releasing `mu`, so the woken
// worker does not wake only to wait for `mu` and wake the claimer's thread again when it is
// released (a submitter on the JavaScript thread would lose its core twice); its share keeps the
// condition variable alive should the worker meanwhile have gone on and finished.
struct IdleWorker {
  std::condition_variable cv;
  // A submitter handed this worker the queue. Written under State::mu; a spinning worker reads
  // it without the lock.
  std::atomic<bool> claimed{false};
  // The worker waits on `cv`, so a claimer must notify it; while it spins, a claim alone
  // reaches it. Guarded by State::mu.
  bool parked{false};
};

// The queued tasks of one lane. Guarded by State::mu, like everything in it.
struct ThreadPool::LaneQueue {
  std::deque<QueuedTask> tasks;
  bool closed = false;
  bool in_turn = false;  // on State::turns
};

struct ThreadPool::State {
  std::string name;
  std::size_t min_threads;
  std::size_t max_threads;
  std::chrono::milliseconds idle_timeout;
  std::chrono::microseconds spin;

  mutable std::mutex mu;
  std::condition_variable done_cv;  // the last worker ended
  // The lanes with queued tasks, in the order of their turns: a worker takes the front lane's
  // oldest task and puts the lane at the back while it has more.
  std::deque<std::shared_ptr<LaneQueue>> turns;  // guarded by mu
  std::size_t queued{0};                         // tasks in all lanes; guarded by mu
  std::shared_ptr<LaneQueue> pool_lane = std::make_shared<LaneQueue>();  // plain `spawn`s
  // Idle workers, spinning or parked, most recently idle last. Waking the most recent one keeps a
  // small set of threads warm and lets the rest sit idle long enough to retire.
  std::vector<std::shared_ptr<IdleWorker>> idle;  // guarded by mu
  // Workers claimed or started for queued tasks that have not reached the queue yet. Invariant
  // below the cap: queued <= coming, so every queued task has a worker on its way that
  // waits on nothing else.
  std::size_t coming{0};   // guarded by mu
  std::size_t threads{0};  // guarded by mu; includes workers still starting
  std::size_t peak{0};     // guarded by mu
  // Workers spinning for a claim: at most one, enough for tasks handed over one after the other,
  // and a bound on the CPU taken from busy neighbours.
  std::size_t spinning{0};  // guarded by mu
  bool stopping{false};     // guarded by mu
  std::stop_source stop;    // thread-safe on its own; requested once `stopping` is set
};

namespace {

// The pool whose worker runs on this thread, for `on_pool_thread` and the refusal in `join`.
thread_local const ThreadPool::State* tl_pool = nullptr;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Watches `self.claimed` for at most `spin`, or until the pool stops; true once claimed.
bool spin_for_claim(const IdleWorker& self, std::chrono::microseconds spin,
                    const std::stop_token& stop) {
  // The thread this worker just woke (the one that queues the next task) may have been placed on
  // this core: let it run first rather than spin in its way.
  sched_yield();
  const auto until = std::chrono::steady_clock::now() + spin;
  for (unsigned i = 1;; ++i) {
    if (self.claimed.load(std::memory_order_acquire)) return true;
    cpu_relax();
    // The clock is read now and then: a pause is far shorter than a clock read.
    if (i % 32 == 0 && (stop.stop_requested() || std::chrono::steady_clock::now() >= until)) {
      return false;
    }
  }
}

// Runs with `s->mu` held by `lock`; the worker counted itself in `coming` when it was started.
void run_worker(const std::shared_ptr<ThreadPool::State>& s, std::unique_lock<std::mutex>& lock) {
  --s->coming;
  const auto self_owned = std::make_shared<IdleWorker>();
  IdleWorker& self = *self_owned;
  while (true) {
    if (s->queued > 0) {
      std::shared_ptr<ThreadPool::LaneQueue> lane = std::move(s->turns.front());
      s->turns.pop_front();
      QueuedTask job = std::move(lane->tasks.front());
      lane->tasks.pop_front();
      --s->queued;
      if (lane->tasks.empty()) {
        lane->in_turn = false;
      } else {
        s->turns.push_back(std::move(lane));
      }
      lock.unlock();
      lane.reset();
      {
        const auto entered = job.span.enter();
        try {
          job.task();
        } catch (...) {
          // Only spawned tasks get here: submitted ones hand their exception to their handle.
          const std::string error = ThreadPool::describe_exception(std::current_exception());
          report_panic(error, kUnknownLocation);
          TULV_ERROR(kTarget, "spawned task ended by an exception", {"pool", s->name},
                     {"error", error});
        }
        job.task = nullptr;  // the closure's captures are released with no lock held
      }
      job.span = log::Span();
      lock.lock();
      continue;
    }
    if (s->stopping) break;
    self.claimed.store(false, std::memory_order_relaxed);
    s->idle.push_back(self_owned);
    // Only the last worker to run out of work spins: while others are busy, the next task may
    // as well wait for one of them, and a spinner would take a core from them.
    if (s->spin.count() > 0 && s->spinning == 0 && s->idle.size() == s->threads) {
      ++s->spinning;
      lock.unlock();
      (void)spin_for_claim(self, s->spin, s->stop.get_token());
      lock.lock();
      --s->spinning;
    }
    const auto claimed = [&] { return self.claimed.load(std::memory_order_relaxed); };
    if (!claimed()) {
      self.parked = true;
      self.cv.wait_for(lock, s->idle_timeout, [&] { return claimed() || s->stopping; });
      self.parked = false;
    }
    if (claimed()) {
      --s->coming;  // the claimer took us off the idle stack
      continue;
    }
    std::erase(s->idle, self_owned);
    if (!s->stopping && s->threads > s->min_threads) break;  // idle for idle_timeout: retire
  }
  const bool last = --s->threads == 0;
  lock.unlock();
  if (last) s->done_cv.notify_all();
}

// Starts one worker whose place the caller already counted in `threads` and `coming`.
void start_worker(const std::shared_ptr<ThreadPool::State>& s) {
  try {
    std::thread([s] {
      const std::string name = s->name.substr(0, kMaxThreadName);
      pthread_setname_np(pthread_self(), name.c_str());
      ensure_alt_signal_stack();
      tl_pool = s.get();
      std::unique_lock lock(s->mu);
      run_worker(s, lock);
    }).detach();
  } catch (...) {
    // Out of threads (or of memory for one): the queued task waits for a worker that finishes its
    // current one.
    bool last = false;
    {
      std::lock_guard lock(s->mu);
      --s->coming;
      last = --s->threads == 0;
    }
    if (last) s->done_cv.notify_all();
    TULV_ERROR(kTarget, "could not start a pool thread", {"pool", s->name},
               {"error", ThreadPool::describe_exception(std::current_exception())});
  }
}

}  // namespace

std::string TaskError::to_string() const {
  if (kind == Kind::Dropped) return "task dropped: the pool stopped";
  return "task panicked: " + message;
}

ThreadPool::ThreadPool(ThreadPoolOptions options) : state_(std::make_shared<State>()) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  state_->name = std::move(options.name);
  state_->max_threads = std::max<std::size_t>(1, options.max_threads);
  state_->min_threads = std::min(options.min_threads.value_or(cores), state_->max_threads);
  state_->idle_timeout = options.idle_timeout;
  state_->spin = options.spin;
  {
    std::lock_guard lock(state_->mu);
    state_->threads = state_->min_threads;
    state_->coming = state_->min_threads;
    state_->peak = state_->threads;
  }
  for (std::size_t i = 0; i < state_->min_threads; ++i) start_worker(state_);
}

ThreadPool::~ThreadPool() { shutdown(); }

bool ThreadPool::enqueue(Task task, log::TaskSpan span) {
  return enqueue(state_, state_->pool_lane, std::move(task), span);
}

bool ThreadPool::enqueue(const std::shared_ptr<State>& state,
                         const std::shared_ptr<LaneQueue>& lane, Task task, log::TaskSpan span) {
  log::Span task_span = log::span_for_task(span);
  bool grow = false;
  std::shared_ptr<IdleWorker> wake;
  {
    std::unique_lock lock(state->mu);
    if (state->stopping || lane->closed) {
      lock.unlock();
      task = nullptr;  // dropped outside the lock: a submitted task's handle sees Dropped
      return false;
    }
    lane->tasks.push_back(QueuedTask{std::move(task), std::move(task_span)});
    if (!lane->in_turn) {
      lane->in_turn = true;
      state->turns.push_back(lane);
    }
    if (++state->queued <= state->coming) return true;
    if (!state->idle.empty()) {
      std::shared_ptr<IdleWorker> w = std::move(state->idle.back());
      state->idle.pop_back();
      w->claimed.store(true, std::memory_order_release);
      ++state->coming;
      // A spinning worker sees the claim by itself.
      if (w->parked) wake = std::move(w);
    } else if (state->threads < state->max_threads) {
      ++state->threads;
      ++state->coming;
      state->peak = std::max(state->peak, state->threads);
      grow = true;
    }
    // Otherwise the pool is at its cap: the task waits for a worker to finish.
  }
  if (wake) wake->cv.notify_one();
  if (grow) start_worker(state);
  return true;
}

bool ThreadPool::spawn(std::move_only_function<void()> task, log::TaskSpan span) {
  return enqueue(std::move(task), span);
}

void ThreadPool::shutdown() {
  std::vector<std::deque<QueuedTask>> dropped;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return;
    state_->stopping = true;
    for (auto& lane : state_->turns) {
      dropped.push_back(std::move(lane->tasks));
      lane->tasks.clear();
      lane->in_turn = false;
    }
    state_->turns.clear();
    state_->queued = 0;
    for (const auto& w : state_->idle) w->cv.notify_one();
  }
  // Stop callbacks run here, with no lock held.
  state_->stop.request_stop();
  // `dropped` is destroyed here, with no lock held: each closure's handle sender reports Dropped.
}

std::expected<void, Fault> ThreadPool::join() {
  if (on_pool_thread()) {
    return std::unexpected(Fault::internal("thread pool joined from one of its own threads"));
  }
  shutdown();
  std::unique_lock lock(state_->mu);
  state_->done_cv.wait(lock, [&] { return state_->threads == 0; });
  return {};
}

bool ThreadPool::join_for(std::chrono::milliseconds timeout) {
  if (on_pool_thread()) return false;
  shutdown();
  std::unique_lock lock(state_->mu);
  return state_->done_cv.wait_for(lock, timeout, [&] { return state_->threads == 0; });
}

bool ThreadPool::on_pool_thread() const { return tl_pool == state_.get(); }

std::stop_token ThreadPool::stop_token() const { return state_->stop.get_token(); }

ThreadPool::Stats ThreadPool::stats() const {
  std::lock_guard lock(state_->mu);
  return Stats{state_->threads, state_->idle.size(), state_->queued, state_->peak};
}

std::shared_ptr<ThreadPool::Lane> ThreadPool::lane() {
  return std::make_shared<Lane>(state_, std::make_shared<LaneQueue>());
}

ThreadPool::Lane::Lane(std::shared_ptr<State> state, std::shared_ptr<LaneQueue> queue)
    : state_(std::move(state)), queue_(std::move(queue)) {}

ThreadPool::Lane::~Lane() { close(); }

bool ThreadPool::Lane::spawn(std::move_only_function<void()> task, log::TaskSpan span) {
  return ThreadPool::enqueue(state_, queue_, std::move(task), span);
}

void ThreadPool::Lane::close() {
  std::deque<QueuedTask> dropped;
  {
    std::lock_guard lock(state_->mu);
    if (queue_->closed) return;
    queue_->closed = true;
    dropped.swap(queue_->tasks);
    state_->queued -= dropped.size();
    if (queue_->in_turn) {
      std::erase(state_->turns, queue_);
      queue_->in_turn = false;
    }
  }
  // `dropped` is destroyed here, with no lock held.
}

std::string ThreadPool::describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace tulv::util
