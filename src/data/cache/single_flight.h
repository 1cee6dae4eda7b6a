#pragma once

// Joins concurrent loads of one key into one: the first caller to miss runs the load, and
// callers that arrive while it runs wait for its result instead of loading again. A caller that
// arrives after the load ended starts a new one (the loader re-checks its cache first).
//
// Thread-safety: any thread. `mu_` guards only the table of loads in flight; the load runs with
// no lock held, and a waiter waits on its flight's own condition for a load that is already
// running (never for work queued on a pool). Results and flights are released after the locks.
// Lifetime: a flight lives while its leader or a waiter holds it.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace tulv::data {

template <class K, class R, class Hash = std::hash<K>>
class SingleFlight {
 public:
  struct Outcome {
    R result;
    bool led = false;  // this caller ran the load; false: it had the result of another's
  };

  // `load()` (returning R) for the first caller of `key`; the same result for every caller that
  // arrives while it runs. An exception of the load reaches every one of them.
  template <class Load>
  Outcome run(const K& key, Load&& load) {
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
      std::lock_guard g(mu_);
      auto [it, inserted] = flights_.try_emplace(key);
      if (inserted) it->second = std::make_shared<Flight>();
      flight = it->second;
      leader = inserted;
      if (!leader) ++flight->waiters;
    }
    if (!leader) {
      changed_.notify_all();
      std::unique_lock l(flight->mu);
      flight->done.wait(l, [&] { return flight->finished; });
      if (flight->error) std::rethrow_exception(flight->error);
      return Outcome{*flight->result, false};
    }

    std::optional<R> result;
    std::exception_ptr error;
    try {
      result.emplace(std::forward<Load>(load)());
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard l(flight->mu);
      if (result) flight->result.emplace(*result);
      flight->error = error;
      flight->finished = true;
    }
    flight->done.notify_all();
    typename decltype(flights_)::node_type node;  // released after the lock
    {
      std::lock_guard g(mu_);
      node = flights_.extract(key);
    }
    if (error) std::rethrow_exception(error);
    return Outcome{std::move(*result), true};
  }

  // Blocks until at least `n` callers wait for the load of `key` in flight; for tests that need
  // a second caller to have joined before the first one's load may end.
  void wait_for_waiters(const K& key, std::size_t n) const {
    std::unique_lock g(mu_);
    changed_.wait(g, [&] {
      auto it = flights_.find(key);
      return it != flights_.end() && it->second->waiters >= n;
    });
  }

 private:
  struct Flight {
    std::mutex mu;
    std::condition_variable done;
    std::optional<R> result;   // guarded by mu
    std::exception_ptr error;  // guarded by mu
    bool finished = false;     // guarded by mu
    std::size_t waiters = 0;   // guarded by SingleFlight::mu_
  };

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;                       // notified when a caller joins
  std::unordered_map<K, std::shared_ptr<Flight>, Hash> flights_;  // guarded by mu_
};

}  // namespace tulv::data
