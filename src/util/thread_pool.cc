#include "util/thread_pool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "util/alt_signal_stack.h"
#include "util/detached_thread.h"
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
// under `mu` before the worker goes on. A parked worker waits on its own futex word, not on a
// condition of `mu`: it lets `mu` go by the pool's own release (which takes in the tasks handed
// over meanwhile) before it sleeps, and a claimer wakes it after releasing `mu`, so the woken
// worker never wakes only to wait for `mu`. Its share keeps the word alive should the worker
// meanwhile have gone on and finished.
struct IdleWorker {
  // A submitter handed this worker the queue. Written under State::mu; the worker reads it
  // without the lock while it spins or sleeps.
  std::atomic<bool> claimed{false};
  // Bumped by every claim and by the pool's stop before the worker is woken; it sleeps only while
  // the word still holds what it read before looking at `claimed` and `stopping`.
  std::atomic<std::uint32_t> signals{0};
  // The worker sleeps on `signals`, so a claimer must wake it; while it spins, a claim alone
  // reaches it. Guarded by State::mu.
  bool parked{false};
};

// The queued tasks of one lane. Guarded by State::mu, like everything in it, but `closed`, which a
// submitter also reads without the lock.
struct ThreadPool::LaneQueue {
  std::deque<QueuedTask> tasks;
  std::atomic<bool> closed{false};  // written under State::mu
  bool in_turn = false;             // on State::turns
};

// A task handed over by a submitter that found `mu` held: it waits on the inbox until the holder
// takes it in.
struct HandedTask {
  HandedTask* next = nullptr;
  std::shared_ptr<ThreadPool::LaneQueue> lane;
  QueuedTask job;
};

struct ThreadPool::State {
  std::string name;
  std::size_t min_threads;
  std::size_t max_threads;
  std::chrono::milliseconds idle_timeout;
  std::chrono::microseconds spin;
  std::chrono::microseconds return_spin;
  // When the last result was sent to a submitter outside the pool and when such a submitter last
  // took its results, in steady-clock nanoseconds (see `return_spin`). Relaxed: a stale value
  // only makes a spin end a little early or late, and every spin has a bound.
  std::atomic<std::int64_t> result_sent_at{0};
  std::atomic<std::int64_t> result_taken_at{0};
  bool wake_without_preempting = false;
  bool wake_off_submitter_core = false;
  // The core the last submitter from outside the pool ran on when it queued a task, or -1.
  // Relaxed: a stale value only places one wake-up less well.
  std::atomic<int> submitter_core{-1};

  mutable std::mutex mu;
  std::condition_variable done_cv;  // the last worker ended
  // Tasks whose submitter found `mu` held, newest first. A submitter never waits for `mu`: a
  // worker holding it may have lost its core, and the submitter may be the JavaScript thread.
  // Whoever holds `mu` takes the inbox in before it decides anything, and looks again after
  // letting `mu` go (`release`), so a task pushed while the lock was held is never left behind.
  std::atomic<HandedTask*> inbox{nullptr};
  // The lanes with queued tasks, in the order of their turns: a worker takes the front lane's
  // oldest task and puts the lane at the back while it has more.
  std::deque<std::shared_ptr<LaneQueue>> turns;  // guarded by mu
  std::size_t queued{0};                         // tasks in all lanes; guarded by mu
  std::shared_ptr<LaneQueue> pool_lane = std::make_shared<LaneQueue>();  // plain `spawn`s
  // Idle workers, spinning or parked, most recently idle last. Waking the most recent one keeps a
  // small set of threads warm and lets the rest sit idle long enough to retire.
  std::vector<std::shared_ptr<IdleWorker>> idle;  // guarded by mu
  // Workers claimed or started for queued tasks that have not reached the queue yet. Invariant
  // below the cap: while tasks are queued, at least one worker is on its way, and each worker
  // that takes a task claims more for those left before running it, so every queued task
  // gets a worker that waits on nothing else.
  std::size_t coming{0};   // guarded by mu
  std::size_t threads{0};  // guarded by mu; includes workers still starting
  std::size_t peak{0};     // guarded by mu
  // Workers spinning for a claim: at most one, enough for tasks handed over one after the other,
  // and a bound on the CPU taken from busy neighbours.
  std::size_t spinning{0};            // guarded by mu
  std::atomic<bool> stopping{false};  // written under mu; submitters read it without
  std::stop_source stop;              // thread-safe on its own; requested once `stopping` is set

  ~State() {
    // A task handed over after the last holder of `mu` looked: dropped with the pool.
    for (HandedTask* t = inbox.exchange(nullptr); t != nullptr;) delete std::exchange(t, t->next);
  }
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

std::uint32_t* futex_word(std::atomic<std::uint32_t>& word) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return reinterpret_cast<std::uint32_t*>(&word);
}

// Wakes `w` after a claim or the pool's stop.
void signal(IdleWorker& w) {
  w.signals.fetch_add(1, std::memory_order_release);
  syscall(SYS_futex, futex_word(w.signals), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// What a holder of `mu` decided and does once it let `mu` go: the parked workers it claimed to
// wake, the workers to start, and the tasks to drop (their handles report Dropped), none of which
// may happen under the lock.
struct AfterRelease {
  std::vector<std::shared_ptr<IdleWorker>> wake;
  std::size_t grow = 0;
  std::vector<QueuedTask> dropped;
  bool empty() const { return wake.empty() && grow == 0 && dropped.empty(); }
};

void start_worker(const std::shared_ptr<ThreadPool::State>& s);

// Finds a queued task one more worker, with `s->mu` held: the most recently idle one, else a new
// one below the cap; false when there is neither.
bool claim_worker_locked(ThreadPool::State& s, AfterRelease& after) {
  if (!s.idle.empty()) {
    std::shared_ptr<IdleWorker> w = std::move(s.idle.back());
    s.idle.pop_back();
    w->claimed.store(true, std::memory_order_release);
    ++s.coming;
    // A spinning worker sees the claim by itself.
    if (w->parked) after.wake.push_back(std::move(w));
    return true;
  }
  if (s.threads < s.max_threads) {
    ++s.threads;
    ++s.coming;
    s.peak = std::max(s.peak, s.threads);
    ++after.grow;
    return true;
  }
  return false;  // at the cap: the task waits for a worker to finish
}

// Queues `job` in `lane` and sees that a worker is on its way, with `s->mu` held and neither the
// pool nor the lane stopped. Only the first task of a burst claims a worker: the workers on their
// way claim more as they take their tasks (`run_worker`), so that a submitter makes at most one
// wake-up call per burst. A woken thread may take the waker's core at once, and the submitter is
// often the JavaScript thread.
void admit_locked(ThreadPool::State& s, const std::shared_ptr<ThreadPool::LaneQueue>& lane,
                  QueuedTask&& job, AfterRelease& after) {
  lane->tasks.push_back(std::move(job));
  if (!lane->in_turn) {
    lane->in_turn = true;
    s.turns.push_back(lane);
  }
  if (++s.queued <= s.coming || s.coming > 0) return;
  (void)claim_worker_locked(s, after);
}

// Takes in the tasks handed over while `mu` was held, oldest first, with `s->mu` held: those of a
// stopped pool or a closed lane are dropped.
void take_inbox_locked(ThreadPool::State& s, AfterRelease& after) {
  HandedTask* list = s.inbox.exchange(nullptr);
  if (list == nullptr) return;
  HandedTask* oldest_first = nullptr;
  while (list != nullptr)
    oldest_first = std::exchange(list, std::exchange(list->next, oldest_first));
  while (oldest_first != nullptr) {
    std::unique_ptr<HandedTask> t(std::exchange(oldest_first, oldest_first->next));
    if (s.stopping.load(std::memory_order_relaxed) ||
        t->lane->closed.load(std::memory_order_relaxed)) {
      after.dropped.push_back(std::move(t->job));
    } else {
      admit_locked(s, t->lane, std::move(t->job), after);
    }
  }
}

// Lets `mu` go, then does what was decided under it, and takes in whatever was handed over while
// the lock was held: a submitter that pushed onto the inbox and then found the lock still held
// counts on its holder to look again after releasing it.
void release(const std::shared_ptr<ThreadPool::State>& s, std::unique_lock<std::mutex>& lock,
             AfterRelease& after) {
  while (true) {
    lock.unlock();
    for (auto& w : after.wake) signal(*w);
    after.wake.clear();
    for (; after.grow > 0; --after.grow) start_worker(s);
    after.dropped.clear();
    // Pairs with the submitter's push and its try of the lock: the unlock (a release) comes
    // before this sequentially consistent load, as its push (sequentially consistent) comes
    // before its try (an acquire), so either it got the lock or this load sees its task.
    if (s->inbox.load() == nullptr || !lock.try_lock()) return;
    take_inbox_locked(*s, after);
  }
}

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Relaxed, as `result_sent_at` and `result_taken_at` are read.
void stamp_now(std::atomic<std::int64_t>& at) noexcept {
  at.store(steady_ns(), std::memory_order_relaxed);
}

// Whether a submitter outside the pool is likely to queue a task soon, at `now`: a result is on
// its way to it (for at most `return_spin` after it was sent), or it took its results less than
// `spin` ago.
bool submission_expected(const ThreadPool::State& s, std::int64_t now) {
  const std::int64_t sent = s.result_sent_at.load(std::memory_order_relaxed);
  const std::int64_t taken = s.result_taken_at.load(std::memory_order_relaxed);
  if (sent > taken) return now < sent + std::chrono::nanoseconds(s.return_spin).count();
  return now < taken + std::chrono::nanoseconds(s.spin).count();
}

// Watches `self.claimed` for at least `spin`, and past it while a submission is expected (see
// `submission_expected`), or until the pool stops; true once claimed.
bool spin_for_claim(const IdleWorker& self, const ThreadPool::State& s,
                    const std::stop_token& stop) {
  // The thread this worker just woke (the one that queues the next task) may have been placed on
  // this core: let it run first rather than spin in its way.
  sched_yield();
  const std::int64_t until = steady_ns() + std::chrono::nanoseconds(s.spin).count();
  for (unsigned i = 1;; ++i) {
    if (self.claimed.load(std::memory_order_acquire)) return true;
    cpu_relax();
    // The clock is read now and then: a pause is far shorter than a clock read.
    if (i % 32 != 0) continue;
    if (stop.stop_requested()) return false;
    const std::int64_t now = steady_ns();
    if (now >= until && !submission_expected(s, now)) return false;
  }
}

// Switches the calling thread between the batch policy and the normal one, keeping its nice
// value. A refusal (a filter on the call) leaves the policy as it is: only how a wake-up
// preempts would differ.
void set_batch_policy(bool batch) {
  const sched_param param{};
  (void)sched_setscheduler(0, batch ? SCHED_BATCH : SCHED_OTHER, &param);
}

// Narrows the calling thread's cores to those it may use but `core`, and gives back the set it
// had, so that a wake-up while narrowed places it elsewhere; none when there is no other core to
// go to or the system refuses.
std::optional<cpu_set_t> keep_off_core(int core) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (core < 0 || core >= CPU_SETSIZE || sched_getaffinity(0, sizeof allowed, &allowed) != 0 ||
      !CPU_ISSET(core, &allowed) || CPU_COUNT(&allowed) < 2) {
    return std::nullopt;
  }
  cpu_set_t others = allowed;
  CPU_CLR(core, &others);
  if (sched_setaffinity(0, sizeof others, &others) != 0) return std::nullopt;
  return allowed;
}

// Sleeps until `self` is claimed, the pool stops or `timeout` passes, with no lock held.
void park(IdleWorker& self, const ThreadPool::State& s, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const std::uint32_t seen = self.signals.load(std::memory_order_acquire);
    if (self.claimed.load(std::memory_order_acquire) || s.stopping.load()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
    syscall(SYS_futex, futex_word(self.signals), FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
  }
}

// Runs with `s->mu` held by `lock`; the worker counted itself in `coming` when it was started.
void run_worker(const std::shared_ptr<ThreadPool::State>& s, std::unique_lock<std::mutex>& lock) {
  --s->coming;
  const auto self_owned = std::make_shared<IdleWorker>();
  IdleWorker& self = *self_owned;
  AfterRelease after;
  // A worker parks under the batch policy only when it runs under the normal one: a policy the
  // host gave its threads (a real-time one) is kept.
  const bool park_as_batch = s->wake_without_preempting && sched_getscheduler(0) == SCHED_OTHER;
  while (true) {
    // This worker takes the first task handed over itself: no other needs claiming for it.
    ++s->coming;
    take_inbox_locked(*s, after);
    --s->coming;
    if (s->queued > 0) {
      std::shared_ptr<ThreadPool::LaneQueue> lane = std::move(s->turns.front());
      s->turns.pop_front();
      QueuedTask job = std::move(lane->tasks.front());
      lane->tasks.pop_front();
      --s->queued;
      // Tasks queued behind this one get workers from here, not from their submitter: two per
      // worker that takes a task, so that a burst is spread in a few rounds of wake-ups. Each
      // claimed worker does the same before it runs anything, so a queued task always has a
      // worker on its way that waits on nothing else (below the cap).
      for (int i = 0; i < 2 && s->queued > s->coming; ++i) {
        if (!claim_worker_locked(*s, after)) break;
      }
      if (lane->tasks.empty()) {
        lane->in_turn = false;
      } else {
        s->turns.push_back(std::move(lane));
      }
      release(s, lock, after);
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
    if (s->stopping.load(std::memory_order_relaxed)) break;
    self.claimed.store(false, std::memory_order_relaxed);
    s->idle.push_back(self_owned);
    // Only the last worker to run out of work spins: while others are busy, the next task may
    // as well wait for one of them, and a spinner would take a core from them.
    if (s->spin.count() > 0 && s->spinning == 0 && s->idle.size() == s->threads) {
      ++s->spinning;
      release(s, lock, after);
      (void)spin_for_claim(self, *s, s->stop.get_token());
      lock.lock();
      --s->spinning;
    }
    const auto claimed = [&] { return self.claimed.load(std::memory_order_relaxed); };
    if (!claimed()) {
      self.parked = true;
      release(s, lock, after);
      // The claimer's wake-up then leaves its thread on its core. Awake, the worker is normal
      // again before it does anything, so the workers it starts and the threads its tasks start
      // do not inherit the batch policy.
      // Kept off the submitter's core while parked, so that the wake-up does not put the worker
      // in the submitter's way; given every core back before it runs anything.
      const std::optional<cpu_set_t> narrowed =
          s->wake_off_submitter_core
              ? keep_off_core(s->submitter_core.load(std::memory_order_relaxed))
              : std::nullopt;
      if (park_as_batch) set_batch_policy(true);
      park(self, *s, s->idle_timeout);
      if (park_as_batch) set_batch_policy(false);
      if (narrowed) (void)sched_setaffinity(0, sizeof *narrowed, &*narrowed);
      lock.lock();
      self.parked = false;
    }
    if (claimed()) {
      --s->coming;  // the claimer took us off the idle stack
      continue;
    }
    std::erase(s->idle, self_owned);
    if (!s->stopping.load(std::memory_order_relaxed) && s->threads > s->min_threads) {
      break;  // idle for idle_timeout: retire
    }
  }
  const bool last = --s->threads == 0;
  release(s, lock, after);
  if (last) s->done_cv.notify_all();
}

// Starts one worker whose place the caller already counted in `threads` and `coming`.
void start_worker(const std::shared_ptr<ThreadPool::State>& s) {
  std::string error;
  const bool started = start_detached_thread(
      [s] {
        const std::string name = s->name.substr(0, kMaxThreadName);
        pthread_setname_np(pthread_self(), name.c_str());
        ensure_alt_signal_stack();
        tl_pool = s.get();
        std::unique_lock lock(s->mu);
        run_worker(s, lock);
      },
      &error);
  if (started) return;
  // Out of threads (or of memory for one): the queued task waits for a worker that finishes its
  // current one.
  bool last = false;
  {
    std::unique_lock lock(s->mu);
    --s->coming;
    last = --s->threads == 0;
    AfterRelease after;
    release(s, lock, after);
  }
  if (last) s->done_cv.notify_all();
  TULV_ERROR(kTarget, "could not start a pool thread", {"pool", s->name}, {"error", error});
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
  state_->return_spin = options.return_spin;
  state_->wake_without_preempting = options.wake_without_preempting;
  state_->wake_off_submitter_core = options.wake_off_submitter_core;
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
  const auto refused = [&] { return state->stopping.load() || lane->closed.load(); };
  if (refused()) {
    task = nullptr;  // a submitted task's handle sees Dropped
    return false;
  }
  QueuedTask job{std::move(task), log::span_for_task(span)};
  // A worker's own submissions say nothing of where the submitter that matters runs.
  if (state->wake_off_submitter_core && tl_pool != state.get()) {
    state->submitter_core.store(sched_getcpu(), std::memory_order_relaxed);
  }
  AfterRelease after;
  std::unique_lock lock(state->mu, std::try_to_lock);
  if (lock.owns_lock()) {
    // Tasks handed over earlier go first, so that a lane keeps the order of its submissions.
    take_inbox_locked(*state, after);
    const bool queued = !refused();
    if (queued) admit_locked(*state, lane, std::move(job), after);
    release(state, lock, after);
    return queued;  // a refused `job` is dropped here, with no lock held
  }
  // The lock is held, perhaps by a worker that lost its core: hand the task over instead of
  // waiting for it.
  auto* handed = new HandedTask{nullptr, lane, std::move(job)};
  handed->next = state->inbox.load(std::memory_order_relaxed);
  while (!state->inbox.compare_exchange_weak(handed->next, handed)) {
  }
  // Pairs with the load in `release`: either the holder looks at the inbox after letting the
  // lock go, or this try gets it.
  if (refused()) {
    // A stop or a close that began meanwhile may have looked at the inbox before this push: it is
    // taken in (and dropped) here, waiting for the lock as a stopping pool may.
    lock.lock();
  } else if (!lock.try_lock()) {
    return true;  // its holder takes the task in
  }
  take_inbox_locked(*state, after);
  release(state, lock, after);
  return true;
}

bool ThreadPool::spawn(std::move_only_function<void()> task, log::TaskSpan span) {
  return enqueue(std::move(task), span);
}

void ThreadPool::shutdown() {
  std::vector<std::deque<QueuedTask>> dropped;
  std::vector<std::shared_ptr<IdleWorker>> idle;
  {
    std::unique_lock lock(state_->mu);
    if (state_->stopping.load(std::memory_order_relaxed)) return;
    state_->stopping.store(true);
    for (auto& lane : state_->turns) {
      dropped.push_back(std::move(lane->tasks));
      lane->tasks.clear();
      lane->in_turn = false;
    }
    state_->turns.clear();
    state_->queued = 0;
    idle = state_->idle;
    AfterRelease after;
    take_inbox_locked(*state_, after);  // all dropped now
    release(state_, lock, after);
  }
  for (const auto& w : idle) signal(*w);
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

void ThreadPool::result_sent() noexcept { stamp_now(state_->result_sent_at); }

void ThreadPool::result_taken() noexcept { stamp_now(state_->result_taken_at); }

bool ThreadPool::on_pool_thread() const { return tl_pool == state_.get(); }

std::stop_token ThreadPool::stop_token() const { return state_->stop.get_token(); }

ThreadPool::Stats ThreadPool::stats() const {
  std::unique_lock lock(state_->mu);
  AfterRelease after;
  take_inbox_locked(*state_, after);
  const Stats stats{state_->threads, state_->idle.size(), state_->queued, state_->peak};
  release(state_, lock, after);
  return stats;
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

void ThreadPool::Lane::result_sent() noexcept { stamp_now(state_->result_sent_at); }

void ThreadPool::Lane::result_taken() noexcept { stamp_now(state_->result_taken_at); }

void ThreadPool::Lane::close() {
  std::deque<QueuedTask> dropped;
  {
    std::unique_lock lock(state_->mu);
    if (queue_->closed.load(std::memory_order_relaxed)) return;
    queue_->closed.store(true);
    AfterRelease after;
    take_inbox_locked(*state_, after);  // this lane's handed tasks are dropped
    dropped.swap(queue_->tasks);
    state_->queued -= dropped.size();
    if (queue_->in_turn) {
      std::erase(state_->turns, queue_);
      queue_->in_turn = false;
    }
    release(state_, lock, after);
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
