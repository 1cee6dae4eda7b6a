#include "util/thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/alt_signal_stack.h"
#include "util/log_capture.h"
#include "util/panic.h"
#include "util/sleep.h"

namespace tulv::util {
namespace {

using namespace std::chrono_literals;

template <class Pred>
void spin_until(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

// Waits, yielding, until `pred` holds or 10 s passed: for what another thread does after it
// handed back its result, which no latch can tell.
template <class Pred>
void yield_until(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

// A gate the test opens; tasks block on it to hold their worker.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mu_
};

ThreadPoolOptions small(std::size_t min, std::size_t max = 256) {
  ThreadPoolOptions o;
  o.name = "tulv-test";
  o.min_threads = min;
  o.max_threads = max;
  return o;
}

TEST(ThreadPool, SubmitDeliversResultsOfEveryKind) {
  ThreadPool pool(small(2));
  auto a = pool.submit([] { return 41 + 1; });
  auto b = pool.submit([] { return std::make_unique<std::string>("moved"); });
  std::atomic<bool> ran{false};
  auto c = pool.submit([&] { ran = true; });
  EXPECT_EQ(a.get().value(), 42);
  EXPECT_EQ(*b.get().value(), "moved");
  EXPECT_TRUE(c.get().has_value());
  EXPECT_TRUE(ran);
  EXPECT_EQ(a.get().error().kind, TaskError::Kind::Dropped) << "a result was handed out twice";
  ASSERT_TRUE(pool.join().has_value());
}

TEST(ThreadPool, StartsWithAWorkerPerCoreByDefault) {
  ThreadPool pool;
  EXPECT_EQ(pool.stats().threads, std::max(1u, std::thread::hardware_concurrency()));
  ASSERT_TRUE(pool.join().has_value());
}

// Every task waits until all of them run at once: only a pool that grows past its starting size
// can finish.
TEST(ThreadPool, TasksThatWaitForEachOtherDoNotDeadlock) {
  constexpr int kTasks = 24;
  ThreadPool pool(small(1));
  std::latch all_running(kTasks);
  std::vector<TaskHandle<void>> handles;
  for (int i = 0; i < kTasks; ++i) {
    handles.push_back(pool.submit([&] { all_running.arrive_and_wait(); }));
  }
  for (auto& h : handles) EXPECT_TRUE(h.get().has_value());
  EXPECT_GE(pool.stats().peak_threads, static_cast<std::size_t>(kTasks));
  ASSERT_TRUE(pool.join().has_value());
}

TEST(ThreadPool, TaskMayWaitOnATaskItSubmits) {
  ThreadPool pool(small(1));
  std::function<int(int)> depth = [&](int n) -> int {
    if (n == 0) return 0;
    return pool.submit([&, n] { return depth(n - 1); }).get().value() + 1;
  };
  EXPECT_EQ(pool.submit([&] { return depth(20); }).get().value(), 20);
  ASSERT_TRUE(pool.join().has_value());
}

TEST(ThreadPool, GrowthStopsAtTheCapAndTheRestQueues) {
  ThreadPool pool(small(1, 3));
  Gate gate;
  std::vector<TaskHandle<void>> handles;
  for (int i = 0; i < 5; ++i) handles.push_back(pool.submit([&] { gate.wait(); }));
  spin_until([&] { return pool.stats().queued == 2; });
  EXPECT_EQ(pool.stats().threads, 3u);
  gate.open();
  for (auto& h : handles) EXPECT_TRUE(h.get().has_value());
  EXPECT_EQ(pool.stats().peak_threads, 3u);
  ASSERT_TRUE(pool.join().has_value());
}

TEST(ThreadPool, IdleExtraWorkersRetireDownToTheMinimum) {
  auto options = small(2);
  options.idle_timeout = 1ms;
  ThreadPool pool(options);
  std::latch all_running(10);
  std::vector<TaskHandle<void>> handles;
  for (int i = 0; i < 10; ++i)
    handles.push_back(pool.submit([&] { all_running.arrive_and_wait(); }));
  for (auto& h : handles) h.get();
  spin_until([&] { return pool.stats().threads == 2; });
  // The minimum stays through further idle periods and the pool still works.
  EXPECT_EQ(pool.submit([] { return 1; }).get().value(), 1);
  EXPECT_EQ(pool.stats().threads, 2u);
  ASSERT_TRUE(pool.join().has_value());
}

// A steady trickle of tasks must be served by the workers parked last, so that the others stay
// idle long enough to retire; waking workers round-robin would keep every one of them alive.
TEST(ThreadPool, SteadyTrickleIsServedByTheWorkersParkedLast) {
  ThreadPool pool(small(1, 16));
  std::latch all_running(8);
  std::vector<TaskHandle<void>> handles;
  for (int i = 0; i < 8; ++i)
    handles.push_back(pool.submit([&] { all_running.arrive_and_wait(); }));
  for (auto& h : handles) h.get();
  ASSERT_GE(pool.stats().threads, 8u);
  std::set<std::thread::id> served_by;
  for (int i = 0; i < 100; ++i) {
    served_by.insert(pool.submit([] { return std::this_thread::get_id(); }).get().value());
  }
  // A few, not one: a worker may not have parked again before the next submit claims another.
  EXPECT_LE(served_by.size(), 5u);
  ASSERT_TRUE(pool.join().has_value());
}

TEST(ThreadPool, WorkersCarryThePoolName) {
  struct Case {
    std::string prefix;
    std::string expected;
  };
  const Case kCases[] = {{"tulv-io", "tulv-io"}, {"tulv-napi-background", "tulv-napi-backg"}};
  for (const auto& c : kCases) {
    ThreadPoolOptions o = small(1);
    o.name = c.prefix;
    ThreadPool pool(o);
    auto name = pool.submit([] {
                      char buf[32] = {};
                      pthread_getname_np(pthread_self(), buf, sizeof buf);
                      return std::string(buf);
                    })
                    .get();
    EXPECT_EQ(name.value(), c.expected);
    ASSERT_TRUE(pool.join().has_value());
  }
}

TEST(ThreadPool, ThrowingTaskReportsAPanicAndThePoolLivesOn) {
  ThreadPool pool(small(1, 1));
  auto bad = pool.submit([]() -> int { throw std::runtime_error("boom"); });
  auto r = bad.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (TaskError{TaskError::Kind::Panicked, "boom"}));
  EXPECT_EQ(r.error().to_string(), "task panicked: boom");

  log::CaptureSink capture;
  EXPECT_TRUE(pool.spawn([] { throw 7; }));
  EXPECT_EQ(pool.submit([] { return 3; }).get().value(), 3);  // one worker: runs after the spawn
  auto logged = capture.with_message("spawned task ended by an exception");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::Level::Error);
  EXPECT_EQ(logged[0].field_text("error"), "unknown exception");
  ASSERT_TRUE(pool.join().has_value());
}

struct Panics {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // guarded by mu
};
Panics& panics() {
  static auto* p = new Panics();
  return *p;
}
void record_panic(std::string_view message, std::string_view location) {
  std::lock_guard lock(panics().mu);
  panics().seen.emplace_back(message, location);
}

TEST(ThreadPool, ATaskEndedByAnExceptionGoesToThePanicHook) {
  set_panic_hook(record_panic);
  ThreadPool pool(small(1, 1));
  EXPECT_FALSE(pool.submit([]() -> int { throw std::runtime_error("boom"); }).get().has_value());
  EXPECT_TRUE(pool.spawn([] { throw 7; }));
  EXPECT_EQ(pool.submit([] { return 3; }).get().value(), 3);  // one worker: runs after the spawn
  ASSERT_TRUE(pool.join().has_value());
  set_panic_hook(nullptr);
  std::lock_guard lock(panics().mu);
  using Seen = std::pair<std::string, std::string>;
  EXPECT_EQ(panics().seen,
            (std::vector<Seen>{{"boom", "<unknown>"}, {"unknown exception", "<unknown>"}}));
}

TEST(ThreadPool, JoinForWaitsForRunningTasksNoLongerThanItsBound) {
  ThreadPool pool(small(1));
  Gate gate;
  std::latch started(1);
  auto running = pool.submit([&] {
    started.count_down();
    gate.wait();
    return pool.join_for(std::chrono::hours(1));  // refused at once on a pool thread
  });
  started.wait();
  EXPECT_FALSE(pool.join_for(10ms));
  EXPECT_EQ(pool.submit([] { return true; }).get().error().kind, TaskError::Kind::Dropped);
  gate.open();
  EXPECT_TRUE(pool.join_for(std::chrono::hours(1)));
  EXPECT_EQ(running.get().value(), false);
}

TEST(ThreadPool, EveryWorkerHasItsOwnAlternateSignalStack) {
  ThreadPool pool(small(2));
  std::latch both(2);
  auto stack_of = [&] {
    both.arrive_and_wait();  // two workers at once
    stack_t st{};
    sigaltstack(nullptr, &st);
    return (st.ss_flags & SS_DISABLE) ? nullptr : st.ss_sp;
  };
  auto a = pool.submit(stack_of);
  auto b = pool.submit(stack_of);
  void* sa = a.get().value();
  void* sb = b.get().value();
  EXPECT_NE(sa, nullptr);
  EXPECT_NE(sb, nullptr);
  EXPECT_NE(sa, sb);
  ASSERT_TRUE(pool.join().has_value());
}

TEST(ThreadPool, TasksRunInTheSpanCurrentWhereTheyWereQueued) {
  log::CaptureSink capture;
  ThreadPool pool(small(1, 1));  // one worker: every task runs on the thread the last one used
  const auto outer = log::Span::create_always(log::Level::Info, "tulv_fs", "tulvfs_core::test");
  struct Case {
    const char* name;
    bool submit;  // else spawn
    log::TaskSpan mode;
    std::vector<std::string> spans;
  };
  const Case cases[] = {
      {"submitted", true, log::TaskSpan::Inherit, {"tulv_fs"}},
      {"spawned", false, log::TaskSpan::Inherit, {"tulv_fs"}},
      {"submitted without span", true, log::TaskSpan::None, {}},
      {"spawned without span", false, log::TaskSpan::None, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    auto task = [] { TULV_INFO("tulvfs_core::test", "in the task"); };
    {
      const auto entered = outer.enter();
      if (c.submit) {
        ASSERT_TRUE(pool.submit(task, c.mode).get().has_value());
      } else {
        std::latch done(1);
        ASSERT_TRUE(pool.spawn(
            [&] {
              task();
              done.count_down();
            },
            c.mode));
        done.wait();
      }
    }
    auto events = capture.with_message("in the task");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].spans, c.spans);
  }
  // A task queued by a task inherits the span its parent runs in, after that parent has ended.
  {
    const auto entered = outer.enter();
    auto parent =
        pool.submit([&] { return pool.submit([] { TULV_INFO("tulvfs_core::test", "nested"); }); });
    ASSERT_TRUE(parent.get().value().get().has_value());
  }
  auto events = capture.with_message("nested");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].spans, std::vector<std::string>{"tulv_fs"});
  ASSERT_TRUE(pool.join().has_value());
}

TEST(ThreadPool, ShutdownDropsQueuedTasksAndLetsRunningOnesFinish) {
  auto pool = std::make_unique<ThreadPool>(small(1, 1));
  Gate gate;
  std::atomic<bool> running{false};
  auto first = pool->submit([&] {
    running = true;
    gate.wait();
    return 1;
  });
  auto queued = pool->submit([] { return 2; });
  spin_until([&] { return running.load(); });
  pool->shutdown();
  EXPECT_EQ(queued.get().error().kind, TaskError::Kind::Dropped);
  EXPECT_FALSE(pool->spawn([] {}));
  EXPECT_EQ(pool->submit([] { return 3; }).get().error().kind, TaskError::Kind::Dropped);
  pool.reset();  // does not wait for the running task
  EXPECT_FALSE(first.ready());
  gate.open();
  EXPECT_EQ(first.get().value(), 1);
}

TEST(ThreadPool, LanesWithQueuedTasksTakeTurns) {
  ThreadPool pool(small(1, 1));
  Gate gate;
  std::mutex mu;
  std::string order;
  auto record = [&](char c) {
    return [&, c] {
      std::lock_guard lock(mu);
      order += c;
    };
  };
  std::atomic<bool> running{false};
  pool.spawn([&] {
    running = true;
    gate.wait();
  });
  spin_until([&] { return running.load(); });
  auto a = pool.lane();
  auto b = pool.lane();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(a->spawn(record('a')));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(b->spawn(record('b')));
  ASSERT_TRUE(pool.spawn(record('p')));
  EXPECT_EQ(pool.stats().queued, 8u);
  gate.open();
  spin_until([&] { return pool.stats().queued == 0 && pool.stats().idle == 1; });
  // Each lane keeps its own order; a long queue does not hold back the others.
  EXPECT_EQ(order, "abpabaaa");
  ASSERT_TRUE(pool.join().has_value());
}

TEST(ThreadPool, AClosedLaneDropsItsQueuedTasksAndRefusesMore) {
  ThreadPool pool(small(1, 1));
  Gate gate;
  std::atomic<bool> running{false};
  auto lane = pool.lane();
  auto first = lane->spawn([&] {
    running = true;
    gate.wait();
  });
  ASSERT_TRUE(first);
  spin_until([&] { return running.load(); });
  struct Counted {
    std::atomic<int>* dropped;
    bool ran = false;
    Counted(std::atomic<int>* d) : dropped(d) {}
    Counted(Counted&& o) noexcept : dropped(std::exchange(o.dropped, nullptr)) {}
    ~Counted() {
      if (dropped != nullptr && !ran) ++*dropped;
    }
  };
  std::atomic<int> dropped{0};
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(lane->spawn([c = Counted(&dropped), &ran]() mutable {
      c.ran = true;
      ++ran;
    }));
  }
  auto other = pool.submit([] { return 7; });
  lane->close();
  EXPECT_EQ(dropped.load(), 3);
  EXPECT_EQ(pool.stats().queued, 1u);
  EXPECT_FALSE(lane->spawn([&] { ++ran; }));
  gate.open();  // the running task of the closed lane finishes, and the other lane goes on
  EXPECT_EQ(other.get().value(), 7);
  EXPECT_EQ(ran.load(), 0);
  ASSERT_TRUE(pool.join().has_value());
}

TEST(ThreadPool, StoppingThePoolEndsLongLivedTasksWaits) {
  ThreadPool pool(small(1));
  std::latch started(1);
  auto sleeper = pool.submit([&] {
    started.count_down();
    return sleep_for(std::chrono::hours(1), pool.stop_token());
  });
  started.wait();  // a task still queued at shutdown would be dropped, not stopped
  EXPECT_FALSE(pool.stop_token().stop_requested());
  pool.shutdown();
  EXPECT_EQ(sleeper.get().value(), SleepResult::Stopped);
  ASSERT_TRUE(pool.join().has_value());
}

TEST(ThreadPool, JoinFromAPoolThreadIsRefused) {
  ThreadPool pool(small(1));
  auto r = pool.submit([&] {
                 EXPECT_TRUE(pool.on_pool_thread());
                 return pool.join();
               })
               .get();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().kind(), Fault::Kind::Internal);
  EXPECT_FALSE(pool.on_pool_thread());
  ASSERT_TRUE(pool.join().has_value());
}

TEST(ThreadPool, LastOwnerMayDropThePoolFromItsOwnTask) {
  auto pool = std::make_shared<ThreadPool>(small(1));
  Gate gate;
  auto done = pool->submit([&gate, p = pool]() mutable {
    gate.wait();
    p.reset();  // the last owner: the pool is destroyed on its own worker
  });
  pool.reset();
  gate.open();
  EXPECT_TRUE(done.get().has_value());
}

TEST(ThreadPool, OnReadyFiresOnceWhenTheTaskEnds) {
  ThreadPool pool(small(1));
  Gate gate;
  auto h = pool.submit([&] {
    gate.wait();
    return 9;
  });
  std::atomic<int> calls{0};
  std::latch fired(1);
  h.on_ready([&] {
    ++calls;
    fired.count_down();
  });
  gate.open();
  fired.wait();
  EXPECT_EQ(h.get().value(), 9);
  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(pool.join().has_value());
}

// Several threads submit and spawn at once, tasks submit further tasks, and every task runs
// exactly once: with workers that park at once, and with workers that spin before parking.
TEST(ThreadPool, StressEveryTaskRunsExactlyOnce) {
  for (auto spin : {0us, 50us}) {
    SCOPED_TRACE(spin.count());
    auto options = small(2, 64);
    options.idle_timeout = 1ms;  // retirement races with growth throughout
    options.spin = spin;
    ThreadPool pool(options);
    constexpr int kSubmitters = 6;
    constexpr int kTasks = 400;
    std::atomic<int> runs{0};
    // Spawned tasks have no handle; join would drop those still queued.
    std::latch spawned_done(kSubmitters * ((kTasks + 2) / 3));
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
      submitters.emplace_back([&] {
        std::vector<TaskHandle<int>> handles;
        for (int i = 0; i < kTasks; ++i) {
          if (i % 3 == 0) {
            ASSERT_TRUE(pool.spawn([&] {
              ++runs;
              spawned_done.count_down();
            }));
          } else {
            handles.push_back(pool.submit([&, i] {
              ++runs;
              if (i % 50 == 1) return pool.submit([&] { return ++runs, 1; }).get().value();
              return 0;
            }));
          }
        }
        for (auto& h : handles) ASSERT_TRUE(h.get().has_value());
      });
    }
    for (auto& t : submitters) t.join();
    spawned_done.wait();
    ASSERT_TRUE(pool.join().has_value());
    int nested = 0;
    for (int i = 0; i < kTasks; ++i) nested += (i % 3 != 0 && i % 50 == 1) ? 1 : 0;
    EXPECT_EQ(runs.load(), kSubmitters * (kTasks + nested));
  }
}

// Submitters that find the pool's lock held hand their tasks over without waiting for it: with
// several threads queueing into lanes of their own at once, each lane's tasks still all run, in
// the order they were queued (one worker, so that the order they run in is the queue's).
TEST(ThreadPool, LanesKeepTheirOrderWhileOtherThreadsQueueAtOnce) {
  for (auto spin : {0us, 50us}) {
    SCOPED_TRACE(spin.count());
    auto options = small(1, 1);
    options.spin = spin;
    ThreadPool pool(options);
    constexpr int kSubmitters = 4;
    constexpr int kTasks = 3000;
    std::vector<std::vector<int>> ran(kSubmitters);  // each touched only by the one worker
    std::latch done(kSubmitters * kTasks);
    std::latch go(kSubmitters);
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
      submitters.emplace_back([&, s] {
        auto lane = pool.lane();
        go.arrive_and_wait();
        for (int i = 0; i < kTasks; ++i) {
          ASSERT_TRUE(lane->spawn([&, s, i] {
            ran[s].push_back(i);
            done.count_down();
          }));
        }
        done.wait();  // dropping the lane would drop its queued tasks
      });
    }
    for (auto& t : submitters) t.join();
    ASSERT_TRUE(pool.join().has_value());
    for (int s = 0; s < kSubmitters; ++s) {
      ASSERT_EQ(ran[s].size(), static_cast<std::size_t>(kTasks));
      for (int i = 0; i < kTasks; ++i) ASSERT_EQ(ran[s][i], i) << "lane " << s;
    }
  }
}

// Tasks handed over one after the other, as a caller waiting for each result does, are all run
// while the last worker spins; stopping the pool ends the spin rather than waiting it out.
TEST(ThreadPool, ASpinningWorkerTakesTheNextTaskAndStopsWithThePool) {
  auto options = small(2);
  options.spin = std::chrono::hours(1);
  ThreadPool pool(options);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(pool.submit([i] { return i; }).get().value(), i);
  // The burst may have started workers beyond the two; every one is idle (one of them spinning)
  // long before the extra ones would retire.
  spin_until([&] {
    const auto stats = pool.stats();
    return stats.idle == stats.threads;
  });
  ASSERT_TRUE(pool.join().has_value());
}

TEST(ThreadPool, AParkedWorkerWaitsUnderTheBatchPolicyAndRunsTasksUnderTheNormalOne) {
  auto options = small(1, 1);
  options.wake_without_preempting = true;
  ThreadPool pool(options);
  struct Seen {
    pid_t tid;
    int policy;
    int child_policy;  // of a thread the task starts, which inherits the policy it runs under
  };
  const auto run = [&] {
    return pool
        .submit([] {
          int child = -1;
          std::thread([&] { child = sched_getscheduler(0); }).join();
          return Seen{gettid(), sched_getscheduler(0), child};
        })
        .get()
        .value();
  };
  for (int round = 0; round < 2; ++round) {
    const Seen seen = run();
    EXPECT_EQ(seen.policy, SCHED_OTHER) << "round " << round;
    EXPECT_EQ(seen.child_policy, SCHED_OTHER) << "round " << round;
    // The worker parks again after the task, under the batch policy.
    yield_until([&] { return sched_getscheduler(seen.tid) == SCHED_BATCH; });
    EXPECT_EQ(sched_getscheduler(seen.tid), SCHED_BATCH) << "round " << round;
  }
  ASSERT_TRUE(pool.join().has_value());
}

// A parked worker sleeps kept off the core its submitter ran on, so the wake-up places it on
// another; the task it then runs (and a thread that task starts) may use every core again.
TEST(ThreadPool, AParkedWorkerSleepsOffTheSubmittersCoreAndRunsTasksOnEveryCore) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one core: nowhere else to go";
  int core = 0;
  while (!CPU_ISSET(core, &all)) ++core;
  auto options = small(1, 1);
  options.wake_off_submitter_core = true;
  ThreadPool pool(options);
  struct Seen {
    pid_t tid;
    int ran_on;
    bool may_use_core;        // the task's own set holds the submitter's core
    bool child_may_use_core;  // so does a thread it starts, which inherits the set
  };
  Seen seen{};
  // The submitter runs on `core` only, as the JavaScript thread runs on one at a time.
  std::thread submitter([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const auto run = [&] {
      return pool
          .submit([core] {
            const int ran_on = sched_getcpu();
            cpu_set_t own;
            CPU_ZERO(&own);
            sched_getaffinity(0, sizeof own, &own);
            bool child = false;
            std::thread([&] {
              cpu_set_t inherited;
              CPU_ZERO(&inherited);
              sched_getaffinity(0, sizeof inherited, &inherited);
              child = CPU_ISSET(core, &inherited);
            }).join();
            return Seen{gettid(), ran_on, CPU_ISSET(core, &own) != 0, child};
          })
          .get()
          .value();
    };
    const pid_t tid = run().tid;
    // The worker parks again after the task, kept off the submitter's core.
    cpu_set_t parked;
    const auto kept_off = [&] {
      CPU_ZERO(&parked);
      return sched_getaffinity(tid, sizeof parked, &parked) == 0 && !CPU_ISSET(core, &parked);
    };
    yield_until(kept_off);
    EXPECT_TRUE(kept_off()) << "the parked worker may still be placed on core " << core;
    seen = run();
  });
  submitter.join();
  EXPECT_NE(seen.ran_on, core) << "the woken worker was placed on the submitter's core";
  EXPECT_TRUE(seen.may_use_core);
  EXPECT_TRUE(seen.child_may_use_core);
  ASSERT_TRUE(pool.join().has_value());
}

// A worker that ran out of work keeps watching past `spin` while a result is on its way to an
// outside submitter, which usually queues its next task as soon as it takes it; it parks once
// the submitter took it (and `spin` more passed), or once `return_spin` passed without that.
// Parked, the worker sleeps under the batch policy, which tells parking from watching.
TEST(ThreadPool, AWorkerWatchesWhileAResultIsOnItsWayAndParksOnceTakenOrPastItsBound) {
  struct Case {
    std::chrono::microseconds return_spin;
    bool taken;  // the submitter takes the result; else the bound ends the watch
  };
  const Case kCases[] = {{std::chrono::hours(1), true}, {300ms, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.return_spin.count());
    auto options = small(1, 1);
    options.spin = 50us;
    options.return_spin = c.return_spin;
    options.wake_without_preempting = true;
    ThreadPool pool(options);
    const auto before = std::chrono::steady_clock::now();
    // The task sends its result as a method body does, as its last step.
    const pid_t tid = pool.submit([&] {
                            pool.result_sent();
                            return gettid();
                          })
                          .get()
                          .value();
    // Far past `spin`, well before the bound: the worker is still watching, not parked. A busy
    // machine may oversleep: only the looks made within half the bound count.
    for (int i = 0; i < 10; ++i) {
      const int policy = sched_getscheduler(tid);
      if (std::chrono::steady_clock::now() - before >= c.return_spin / 2) break;
      ASSERT_EQ(policy, SCHED_OTHER) << "parked with a result on its way";
      std::this_thread::sleep_for(1ms);
    }
    if (c.taken) pool.result_taken();
    yield_until([&] { return sched_getscheduler(tid) == SCHED_BATCH; });
    EXPECT_EQ(sched_getscheduler(tid), SCHED_BATCH) << "still watching";
    if (!c.taken) {
      EXPECT_GE(std::chrono::steady_clock::now() - before, c.return_spin);
    }
    ASSERT_TRUE(pool.join().has_value());
  }
}

// One outside thread queues bursts of tasks, as the JavaScript thread does, with pauses that let
// the workers spin, park, and (past the minimum) retire between them; each task sends its result
// as a method body does. Every task runs: a burst whose first task found no worker awake must
// still wake one, and the rest of the burst must get workers from the workers.
TEST(ThreadPool, BurstsFromOneOutsideThreadAllRunWhileWorkersSpinParkAndRetire) {
  struct Case {
    std::chrono::microseconds spin;
    std::chrono::microseconds return_spin;
  };
  const Case kCases[] = {{0us, 0us}, {20us, 0us}, {20us, 300us}};
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "spin " << c.spin.count() << " us, return spin "
                                    << c.return_spin.count() << " us, seed " << seed);
    auto options = small(1, 16);
    options.idle_timeout = 1ms;
    options.spin = c.spin;
    options.return_spin = c.return_spin;
    options.wake_without_preempting = true;
    options.wake_off_submitter_core = true;
    ThreadPool pool(options);
    std::atomic<int> ran{0};
    int queued = 0;
    for (int burst = 0; burst < 150; ++burst) {
      const int n = 1 + static_cast<int>(rng() % 24);
      std::vector<TaskHandle<int>> handles;
      for (int i = 0; i < n; ++i) {
        handles.push_back(pool.submit([&pool, &ran, i] {
          ++ran;
          pool.result_sent();
          return i;
        }));
      }
      queued += n;
      for (int i = 0; i < n; ++i) {
        yield_until([&] { return handles[i].ready(); });
        ASSERT_TRUE(handles[i].ready())
            << "burst " << burst << ": task " << i << " of " << n << " never ran";
        ASSERT_EQ(handles[i].get().value(), i);
      }
      pool.result_taken();
      switch (rng() % 4) {
        case 0:
          break;  // the next burst while a worker may still watch
        case 1:
          std::this_thread::sleep_for(100us);  // past the spin: parked
          break;
        default:
          std::this_thread::sleep_for(3ms);  // past the idle timeout: retired to the minimum
          break;
      }
    }
    EXPECT_EQ(ran.load(), queued);
    ASSERT_TRUE(pool.join().has_value());
  }
}

}  // namespace
}  // namespace tulv::util
