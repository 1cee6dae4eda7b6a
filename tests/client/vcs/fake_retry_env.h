#pragma once

// A retry environment whose clock only moves when the code under test sleeps (or the test
// advances it), with a fixed random draw, so delay schedules run in microseconds and exactly.

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "client/retry.h"

namespace tulv::client::testing {

class FakeRetryClock {
 public:
  explicit FakeRetryClock(double random = 0.5) : random_(random) {}

  std::shared_ptr<const RetryEnv> env() {
    return std::make_shared<const RetryEnv>(RetryEnv{
        .now = [this] { return now(); },
        .sleep =
            [this](Nanos d, const std::stop_token&) {
              std::lock_guard lock(mu_);
              sleeps_.push_back(d);
              now_ += d;
              return true;
            },
        .random_fraction = [this] { return random_; },
    });
  }

  std::chrono::steady_clock::time_point now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void advance(Nanos d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  std::vector<Nanos> sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  void clear_sleeps() {
    std::lock_guard lock(mu_);
    sleeps_.clear();
  }

 private:
  const double random_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point now_{};  // guarded by mu_
  std::vector<Nanos> sleeps_;                    // guarded by mu_
};

}  // namespace tulv::client::testing
