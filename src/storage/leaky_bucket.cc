#include "storage/leaky_bucket.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "util/fault.h"
#include "util/log.h"

namespace tulv::storage {
namespace {
constexpr std::string_view kBucketTarget = "tulvfs_core::leaky_bucket";
constexpr std::string_view kWalTarget = "tulvfs_core::write_wal";

// An entry whose upload failed in a way that makes the sweeper wait before trying again, as it
// last saw it. It belongs to that entry only while the entry is the same one (its generation),
// still dirty, and still based on the same stored version: any of these changing means the entry
// was uploaded or replaced.
struct Wait {
  enum class Reason { RefusedForGood, Unreached };
  Reason reason = Reason::RefusedForGood;
  std::uint64_t generation = 0;
  client::Oid base_oid;
  util::Clock::MonoTime retry_at;
  // RefusedForGood: the last delay, doubled at each refusal.
  std::chrono::nanoseconds delay{0};
  // Unreached: the client's delay schedule, started at the first failure.
  std::optional<client::DelaySchedule> schedule;
};

bool still_waiting(const WriteWal& wal, std::uint64_t ino, const Wait& wait) {
  auto state = wal.entry_state(ino);
  return state && state->dirty && state->generation == wait.generation &&
         state->base_oid == wait.base_oid;
}

const grpc::Status* backend_status(const WalError& error) {
  const FsError* backend = error.backend();
  const auto* data = backend == nullptr ? nullptr : backend->get_if<data::DataError>();
  return data == nullptr ? nullptr : data->grpc_status();
}

// The sweeper's delays read its clock through a weak hold, for the reason `Sweeper` gives.
std::shared_ptr<const client::RetryEnv> weak_retry_env(const std::shared_ptr<util::Clock>& clock) {
  client::RetryEnv env = *client::RetryEnv::from_clock(clock);
  std::weak_ptr<util::Clock> weak = clock;
  env.now = [weak] {
    std::shared_ptr<util::Clock> held = weak.lock();
    return held ? held->now() : std::chrono::steady_clock::now();
  };
  env.sleep = [weak](client::Nanos d, const std::stop_token& stop) {
    std::shared_ptr<util::Clock> held = weak.lock();
    return held && held->sleep_for(d, stop) == util::SleepResult::Elapsed;
  };
  return std::make_shared<const client::RetryEnv>(std::move(env));
}

}  // namespace

bool LeakyBucket::unreachable(const WalError& error) {
  const grpc::Status* status = backend_status(error);
  return status != nullptr && (status->error_code() == grpc::StatusCode::UNAVAILABLE ||
                               status->error_code() == grpc::StatusCode::DEADLINE_EXCEEDED);
}

bool LeakyBucket::refused_for_good(const WalError& error) {
  const grpc::Status* status = backend_status(error);
  if (status == nullptr) return false;
  switch (status->error_code()) {
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::NOT_FOUND:
    case grpc::StatusCode::ALREADY_EXISTS:
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::UNIMPLEMENTED:
    case grpc::StatusCode::UNAUTHENTICATED:
      return true;
    default:
      return false;
  }
}

// The sweeper between its runs: what it keeps from one sweep to the next. Only one run uses it at
// a time, since each run sets the timer for the next one as its last step.
//
// The timer that holds the sweeper between runs lives in the clock, so the sweeper holds its clock
// only weakly: a clock its owners let go (a test's manual clock) then takes the pending timer and
// the sweeper with it, where a strong hold would keep all three alive in a cycle.
struct LeakyBucket::Sweeper {
  std::weak_ptr<WriteWal> wal;
  std::weak_ptr<util::Clock> clock;
  data::TaskSpawner spawner;
  util::Clock::MonoTime deadline;  // of the next tick
  std::chrono::nanoseconds period;
  std::chrono::nanoseconds idle;
  std::chrono::nanoseconds max_age;
  Hooks hooks;
  // Time and randomness of the delays of uploads whose service could not be reached.
  std::shared_ptr<const client::RetryEnv> retry_env;
  std::unordered_map<std::uint64_t, Wait> waits;

  void end() const {
    if (hooks.on_exit) hooks.on_exit();
  }
};

std::expected<void, data::SpawnError> LeakyBucket::start(const std::shared_ptr<WriteWal>& wal,
                                                         const data::TaskSpawner& spawner,
                                                         Hooks hooks) {
  const WalConfig& config = wal->config();
  auto sweeper = std::make_shared<Sweeper>(Sweeper{.wal = wal,
                                                   .clock = wal->clock(),
                                                   .spawner = spawner,
                                                   .deadline = {},
                                                   .period = config.sweep_period,
                                                   .idle = config.idle_flush,
                                                   .max_age = config.max_dirty_age,
                                                   .hooks = std::move(hooks),
                                                   .retry_env = weak_retry_env(wal->clock()),
                                                   .waits = {}});
  std::lock_guard lock(wal->sweeper_mutex());
  if (wal->sweeper_slot().has_value()) {
    TULV_WARN(kBucketTarget, "LeakyBucket::start called twice; ignoring");
    return {};
  }
  // The grid starts now, on the caller's thread, so it does not depend on when the task runs. The
  // first tick is due at the start and taken at once, so the first sweep comes one period later.
  sweeper->deadline = wal->clock()->now() + sweeper->period;
  auto spawned = spawner(
      [sweeper]() mutable {
        if (sweeper->period <= std::chrono::nanoseconds::zero()) {
          TULV_ERROR(
              kBucketTarget, "sweeper not started",
              {"fault",
               log::debug(util::Fault::internal("`period` must be non-zero.").debug_string())});
          sweeper->end();
          return;
        }
        wait_for_tick(std::move(sweeper));
      },
      log::TaskSpan::None);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  wal->sweeper_slot() = std::move(*spawned);
  return {};
}

void LeakyBucket::wait_for_tick(std::shared_ptr<Sweeper> sweeper) {
  // Between sweeps the sweeper holds no thread: the clock's timer hands the next sweep to the
  // spawner.
  std::shared_ptr<util::Clock> held = sweeper->clock.lock();
  if (!held) {
    sweeper->end();
    return;
  }
  util::Clock& clock = *held;
  const util::Clock::MonoTime deadline = sweeper->deadline;
  const bool set = clock.call_at(deadline, [sweeper]() mutable {
    data::TaskSpawner spawner = sweeper->spawner;
    auto spawned = spawner([sweeper]() mutable { sweep(std::move(sweeper)); }, log::TaskSpan::None);
    if (!spawned) {
      // The runtime stopped (the process is ending): nothing sweeps any more.
      TULV_DEBUG(kBucketTarget, "sweeper ended: its runtime took no more tasks",
                 {"error", spawned.error().to_string()});
      sweeper->end();
    }
  });
  if (!set) {
    TULV_ERROR(kBucketTarget, "sweeper ended: no timer thread could be started");
    sweeper->end();
  }
}

void LeakyBucket::sweep(std::shared_ptr<Sweeper> sweeper) {
  std::shared_ptr<util::Clock> held = sweeper->clock.lock();
  if (!held) {
    sweeper->end();
    return;
  }
  util::Clock& clock = *held;
  const std::chrono::nanoseconds period = sweeper->period;
  const util::Clock::MonoTime fired = clock.now();
  if (fired > sweeper->deadline) {
    // Late: this tick counts once; the next is the first grid point after now.
    sweeper->deadline += period * ((fired - sweeper->deadline) / period + 1);
  } else {
    sweeper->deadline += period;
  }

  std::shared_ptr<WriteWal> wal = sweeper->wal.lock();
  if (!wal) {
    sweeper->end();
    return;
  }
  auto& waits = sweeper->waits;
  const util::Clock::MonoTime now = clock.now();
  std::erase_if(waits,
                [&](const auto& item) { return !still_waiting(*wal, item.first, item.second); });
  std::vector<std::uint64_t> due = wal->due_for_flush(now, sweeper->idle, sweeper->max_age);
  std::erase_if(due, [&](std::uint64_t ino) {
    auto it = waits.find(ino);
    return it != waits.end() && now < it->second.retry_at;
  });
  for (std::uint64_t ino : due) {
    // Taken before the upload: a failure belongs to the entry as it was when it was sent.
    auto sent = wal->entry_state(ino);
    auto flushed = wal->flush_unless_in_flight(ino);
    if (flushed) {
      waits.erase(ino);
      continue;
    }
    const bool for_good = refused_for_good(flushed.error());
    if (!sent || (!for_good && !unreachable(flushed.error()))) {
      TULV_WARN(kWalTarget, "write_wal sweeper: flush failed",
                {"err", log::debug(flushed.error().debug_string())});
      continue;
    }
    const Wait::Reason reason = for_good ? Wait::Reason::RefusedForGood : Wait::Reason::Unreached;
    auto [it, first] = waits.try_emplace(ino);
    Wait& w = it->second;
    if (!first && w.reason != reason) {
      w = Wait{};
      first = true;
    }
    w.reason = reason;
    w.generation = sent->generation;
    w.base_oid = sent->base_oid;
    if (!for_good) {
      // The service may answer again any moment: the client's schedule, which never ends here.
      if (first) w.schedule.emplace(kUnreachedRetry, *sweeper->retry_env);
      w.retry_at = clock.now() + w.schedule->next_delay().value_or(kUnreachedRetry.max_interval);
      if (first) {
        TULV_WARN(kWalTarget, "write_wal sweeper: service unreachable; the content stays kept",
                  {"ino", ino}, {"err", log::debug(flushed.error().debug_string())});
      } else {
        TULV_DEBUG(kWalTarget, "write_wal sweeper: service still unreachable", {"ino", ino},
                   {"err", log::debug(flushed.error().debug_string())});
      }
      continue;
    }
    w.delay = first ? std::chrono::nanoseconds(kFirstRefusedRetry)
                    : std::min<std::chrono::nanoseconds>(w.delay * 2, kMaxRefusedRetry);
    w.retry_at = clock.now() + w.delay;
    if (first) {
      TULV_WARN(kWalTarget, "write_wal sweeper: upload refused; retrying less often", {"ino", ino},
                {"err", log::debug(flushed.error().debug_string())});
    } else {
      TULV_DEBUG(kWalTarget, "write_wal sweeper: upload refused again", {"ino", ino},
                 {"err", log::debug(flushed.error().debug_string())});
    }
  }
  wal.reset();
  held.reset();
  if (sweeper->hooks.after_sweep) sweeper->hooks.after_sweep(due);
  wait_for_tick(std::move(sweeper));
}

}  // namespace tulv::storage
