#include "storage/leaky_bucket.h"

#include <mutex>
#include <stop_token>
#include <utility>

#include "util/fault.h"
#include "util/log.h"

namespace tulv::storage {
namespace {
constexpr std::string_view kBucketTarget = "tulvfs_core::leaky_bucket";
constexpr std::string_view kWalTarget = "tulvfs_core::write_wal";
}  // namespace

std::expected<void, data::SpawnError> LeakyBucket::start(const std::shared_ptr<WriteWal>& wal,
                                                         const data::TaskSpawner& spawner,
                                                         Hooks hooks) {
  std::weak_ptr<WriteWal> weak = wal;
  const WalConfig& config = wal->config();
  std::chrono::nanoseconds period = config.sweep_period;
  std::chrono::nanoseconds idle = config.idle_flush;
  std::chrono::nanoseconds max_age = config.max_dirty_age;
  std::shared_ptr<util::Clock> clock = wal->clock();
  std::lock_guard lock(wal->sweeper_mutex());
  if (wal->sweeper_slot().has_value()) {
    TULV_WARN(kBucketTarget, "LeakyBucket::start called twice; ignoring");
    return {};
  }
  // The grid starts now, on the caller's thread, so it does not depend on when the task runs.
  util::Clock::MonoTime start = clock->now();
  auto spawned = spawner(
      [weak = std::move(weak), clock = std::move(clock), start, period, idle, max_age,
       hooks = std::move(hooks)]() mutable {
        sweep(std::move(weak), std::move(clock), start, period, idle, max_age, hooks);
        if (hooks.on_exit) hooks.on_exit();
      },
      log::TaskSpan::None);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  wal->sweeper_slot() = std::move(*spawned);
  return {};
}

void LeakyBucket::sweep(std::weak_ptr<WriteWal> weak, std::shared_ptr<util::Clock> clock,
                        util::Clock::MonoTime start, std::chrono::nanoseconds period,
                        std::chrono::nanoseconds idle, std::chrono::nanoseconds max_age,
                        const Hooks& hooks) {
  if (period <= std::chrono::nanoseconds::zero()) {
    TULV_ERROR(
        kBucketTarget, "sweeper not started",
        {"fault", log::debug(util::Fault::internal("`period` must be non-zero.").debug_string())});
    return;
  }
  // The first tick is due at the start and taken at once, so the first sweep comes one period
  // later.
  util::Clock::MonoTime deadline = start + period;
  const std::stop_token never;
  for (;;) {
    clock->sleep_until(deadline, never);
    const util::Clock::MonoTime fired = clock->now();
    if (fired > deadline) {
      // Late: this tick counts once; the next is the first grid point after now.
      deadline += period * ((fired - deadline) / period + 1);
    } else {
      deadline += period;
    }

    std::shared_ptr<WriteWal> wal = weak.lock();
    if (!wal) return;
    const util::Clock::MonoTime now = clock->now();
    std::vector<std::uint64_t> due = wal->due_for_flush(now, idle, max_age);
    for (std::uint64_t ino : due) {
      if (auto flushed = wal->flush_unless_in_flight(ino); !flushed) {
        TULV_WARN(kWalTarget, "write_wal sweeper: flush failed",
                  {"err", log::debug(flushed.error().debug_string())});
      }
    }
    wal.reset();
    if (hooks.after_sweep) hooks.after_sweep(due);
  }
}

}  // namespace tulv::storage
