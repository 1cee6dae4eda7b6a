#include "util/clock.h"

namespace tulv::util {

std::shared_ptr<Clock> Clock::real() {
  // Deliberately leaked: threads that outlive static destruction may still read the clock.
  static auto* const clock = new std::shared_ptr<Clock>(std::make_shared<RealClock>());
  return *clock;
}

Clock::MonoTime RealClock::now() const { return std::chrono::steady_clock::now(); }

Clock::WallTime RealClock::wall_now() const { return std::chrono::system_clock::now(); }

SleepResult RealClock::sleep_until(MonoTime deadline, const std::stop_token& stop) {
  return util::sleep_until(deadline, stop);
}

ManualClock::ManualClock(MonoTime mono_start, WallTime wall_start)
    : mono_(mono_start), wall_(wall_start) {}

Clock::MonoTime ManualClock::now() const {
  std::lock_guard lock(mu_);
  return mono_;
}

Clock::WallTime ManualClock::wall_now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

SleepResult ManualClock::sleep_until(MonoTime deadline, const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  if (stop.stop_requested()) return SleepResult::Stopped;
  if (mono_ >= deadline) return SleepResult::Elapsed;
  const auto mine = deadlines_.insert(deadline);
  cv_.notify_all();
  const bool reached = cv_.wait(lock, stop, [&] { return mono_ >= deadline; });
  deadlines_.erase(mine);
  return reached ? SleepResult::Elapsed : SleepResult::Stopped;
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  if (step <= std::chrono::nanoseconds::zero()) return;
  {
    std::lock_guard lock(mu_);
    mono_ += std::chrono::duration_cast<MonoTime::duration>(step);
    wall_ += std::chrono::duration_cast<WallTime::duration>(step);
  }
  cv_.notify_all();
}

void ManualClock::set_wall(WallTime wall) {
  std::lock_guard lock(mu_);
  wall_ = wall;
}

std::size_t ManualClock::asleep_locked() const {
  return static_cast<std::size_t>(std::distance(deadlines_.upper_bound(mono_), deadlines_.end()));
}

std::size_t ManualClock::sleeper_count() const {
  std::lock_guard lock(mu_);
  return asleep_locked();
}

void ManualClock::wait_for_sleepers(std::size_t count) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return asleep_locked() >= count; });
}

}  // namespace tulv::util
