// Task hand-off through the thread pool and message delivery through the broadcast channel,
// each against a plain mutex-and-condition-variable queue measured in the same run. Prints one
// "ratio" line per pair: our throughput over the reference's (above 1 is faster).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/ratio_reporter.h"
#include "util/broadcast.h"
#include "util/thread_pool.h"

namespace {

using tulv::util::Broadcast;
using tulv::util::ThreadPool;
using tulv::util::ThreadPoolOptions;

constexpr int kWorkers = 4;
constexpr int kBatch = 10'000;

// The reference: one deque behind one mutex, consumers parked on one condition variable.
template <class T>
class MutexQueue {
 public:
  void push(T v) {
    {
      std::lock_guard lock(mu_);
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
  }
  T pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty(); });
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;  // guarded by mu_
};

// A fixed set of threads serving a MutexQueue of closures; an empty closure stops a worker.
class ReferencePool {
 public:
  explicit ReferencePool(int workers) {
    for (int i = 0; i < workers; ++i) {
      threads_.emplace_back([this] {
        while (auto task = queue_.pop()) task();
      });
    }
  }
  ~ReferencePool() {
    for (std::size_t i = 0; i < threads_.size(); ++i) queue_.push(nullptr);
    for (auto& t : threads_) t.join();
  }
  void spawn(std::move_only_function<void()> task) { queue_.push(std::move(task)); }

 private:
  MutexQueue<std::move_only_function<void()>> queue_;
  std::vector<std::thread> threads_;
};

ThreadPoolOptions pool_options() {
  ThreadPoolOptions o;
  o.name = "bench-pool";
  o.min_threads = kWorkers;
  return o;
}

template <class Pool>
void run_batch(Pool& pool) {
  std::latch done(kBatch);
  for (int i = 0; i < kBatch; ++i) pool.spawn([&] { done.count_down(); });
  done.wait();
}

// Warm: the pool has already grown to what a burst of kBatch needs (it grows whenever a task
// is queued while no worker is idle, so a burst adds threads until workers catch up).
void BM_PoolBatchWarm(benchmark::State& state) {
  ThreadPool pool(pool_options());
  run_batch(pool);
  for (auto _ : state) run_batch(pool);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["peak_threads"] = static_cast<double>(pool.stats().peak_threads);
  (void)pool.join();
}

void BM_ReferenceBatchWarm(benchmark::State& state) {
  ReferencePool pool(kWorkers);
  for (auto _ : state) run_batch(pool);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// Cold: a new pool per burst, so the pool pays for every thread it adds.
void BM_PoolBatchCold(benchmark::State& state) {
  double peak = 0;
  for (auto _ : state) {
    ThreadPool pool(pool_options());
    run_batch(pool);
    peak = std::max(peak, static_cast<double>(pool.stats().peak_threads));
    (void)pool.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["peak_threads"] = peak;
}

void BM_ReferenceBatchCold(benchmark::State& state) {
  for (auto _ : state) {
    ReferencePool pool(kWorkers);
    run_batch(pool);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// One task at a time: submit, then wait for its result.
void BM_PoolRoundTrip(benchmark::State& state) {
  ThreadPool pool(pool_options());
  for (auto _ : state) benchmark::DoNotOptimize(pool.submit([] { return 1; }).get());
  (void)pool.join();
}

// The same with workers that spin before parking, as the binding pool's do: the next task finds
// the last worker still watching and wakes no thread.
void BM_PoolRoundTripSpinning(benchmark::State& state) {
  auto options = pool_options();
  options.spin = std::chrono::microseconds(50);
  ThreadPool pool(options);
  for (auto _ : state) benchmark::DoNotOptimize(pool.submit([] { return 1; }).get());
  (void)pool.join();
}

void BM_ReferenceRoundTrip(benchmark::State& state) {
  ReferencePool pool(kWorkers);
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<int> result;
    pool.spawn([&] {
      std::lock_guard lock(mu);
      result = 1;
      cv.notify_one();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return result.has_value(); });
    benchmark::DoNotOptimize(*result);
  }
}

// One sender, one blocking receiver, kBatch messages. The ring is large enough that the
// receiver never loses any, so both sides move the same number of messages.
void BM_BroadcastOneReceiver(benchmark::State& state) {
  for (auto _ : state) {
    Broadcast<int> tx(kBatch);
    auto rx = tx.subscribe();
    std::thread receiver([&] {
      long sum = 0;
      while (auto m = rx.recv()) sum += *m;
      benchmark::DoNotOptimize(sum);
    });
    for (int i = 0; i < kBatch; ++i) tx.send(i);
    tx.close();
    receiver.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_ReferenceQueueOneReceiver(benchmark::State& state) {
  for (auto _ : state) {
    MutexQueue<std::optional<int>> q;
    std::thread receiver([&] {
      long sum = 0;
      while (auto m = q.pop()) sum += *m;
      benchmark::DoNotOptimize(sum);
    });
    for (int i = 0; i < kBatch; ++i) q.push(i);
    q.push(std::nullopt);
    receiver.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

constexpr int kReceivers = 4;

// One sender fanning out to four blocking receivers; the reference gives each receiver its own
// queue and pushes every message into all of them.
void BM_BroadcastFourReceivers(benchmark::State& state) {
  for (auto _ : state) {
    Broadcast<int> tx(kBatch);
    std::vector<std::thread> receivers;
    for (int r = 0; r < kReceivers; ++r) {
      receivers.emplace_back([rx = tx.subscribe()]() mutable {
        long sum = 0;
        while (auto m = rx.recv()) sum += *m;
        benchmark::DoNotOptimize(sum);
      });
    }
    for (int i = 0; i < kBatch; ++i) tx.send(i);
    tx.close();
    for (auto& t : receivers) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_ReferenceQueueFourReceivers(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<MutexQueue<std::optional<int>>> queues(kReceivers);
    std::vector<std::thread> receivers;
    for (auto& q : queues) {
      receivers.emplace_back([&q] {
        long sum = 0;
        while (auto m = q.pop()) sum += *m;
        benchmark::DoNotOptimize(sum);
      });
    }
    for (int i = 0; i < kBatch; ++i) {
      for (auto& q : queues) q.push(i);
    }
    for (auto& q : queues) q.push(std::nullopt);
    for (auto& t : receivers) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_PoolBatchWarm)->UseRealTime();
BENCHMARK(BM_ReferenceBatchWarm)->UseRealTime();
BENCHMARK(BM_PoolBatchCold)->UseRealTime();
BENCHMARK(BM_ReferenceBatchCold)->UseRealTime();
BENCHMARK(BM_PoolRoundTrip)->UseRealTime();
BENCHMARK(BM_PoolRoundTripSpinning)->UseRealTime();
BENCHMARK(BM_ReferenceRoundTrip)->UseRealTime();
BENCHMARK(BM_BroadcastOneReceiver)->UseRealTime();
BENCHMARK(BM_ReferenceQueueOneReceiver)->UseRealTime();
BENCHMARK(BM_BroadcastFourReceivers)->UseRealTime();
BENCHMARK(BM_ReferenceQueueFourReceivers)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  tulv::bench::RatioReporter reporter;
  if (!tulv::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  reporter.print_ratio("BM_PoolBatchWarm/real_time", "BM_ReferenceBatchWarm/real_time");
  reporter.print_ratio("BM_PoolBatchCold/real_time", "BM_ReferenceBatchCold/real_time");
  reporter.print_ratio("BM_PoolRoundTrip/real_time", "BM_ReferenceRoundTrip/real_time");
  reporter.print_ratio("BM_PoolRoundTripSpinning/real_time", "BM_ReferenceRoundTrip/real_time");
  reporter.print_ratio("BM_BroadcastOneReceiver/real_time",
                       "BM_ReferenceQueueOneReceiver/real_time");
  reporter.print_ratio("BM_BroadcastFourReceivers/real_time",
                       "BM_ReferenceQueueFourReceivers/real_time");
  benchmark::Shutdown();
  return 0;
}
