#pragma once

// The write-back sweeper: one long-lived task per write buffer that wakes on a fixed period and
// flushes every entry that is dirty, not already being flushed, and either idle or old enough.
// It bounds how long written content stays only on this machine, and retries failed uploads.
//
// Ticks lie on a grid (start + k x period). A tick missed because a sweep overran is taken once
// as soon as the sweep ends; the ones after it fall back onto the grid, never made up in a burst.
//
// The backend drops the content of an upload the service refuses (anything but a failure to
// reach it): such an entry is gone after the sweep and nothing of it lands later. Each upload of
// the sweeper makes one attempt (`client::Attempts::One`), so that the repository's write handle
// is free between attempts for the realtime watchers and other calls. Content kept because the
// service could not be reached (see `unreachable`) is tried again after the growing, randomised
// delays of the client's retry schedule (`kUnreachedRetry`, never giving up), only its first
// failure logged at WARN; other failures are retried at every tick. An entry the backend kept
// although its upload was refused for good (see `refused_for_good`) is retried after a delay
// that doubles with each refusal, from `kFirstRefusedRetry` up to `kMaxRefusedRetry`, and only
// its first refusal is logged at WARN; the delay ends once an upload of the entry succeeds or
// the entry goes.
//
// The sweeper holds no thread between sweeps: each sweep is a task of its own, handed to the
// spawner by the clock's timer (one timer thread for the process), so any number of buffers cost
// no thread while they wait. The sweeper holds only a weak reference to the buffer between sweeps
// and ends at the first tick after the buffer is gone, or once the spawner refuses a sweep (its
// runtime stopped). Nothing joins it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include "client/retry.h"
#include "data/task_spawner.h"
#include "storage/write_wal.h"

namespace tulv::storage {

class LeakyBucket {
 public:
  static constexpr std::chrono::seconds kFirstRefusedRetry{1};
  static constexpr std::chrono::seconds kMaxRefusedRetry{300};
  // The delays between tries of an upload whose service could not be reached.
  static constexpr client::RetryConfig kUnreachedRetry{.max_elapsed_time = std::nullopt};

  // Observation points for tests; each runs on the sweeper's thread.
  struct Hooks {
    // After every sweep, with the inodes it selected in the order it flushed them.
    std::function<void(const std::vector<std::uint64_t>& flushed)> after_sweep;
    // When the sweeper ends.
    std::function<void()> on_exit;
  };

  // Starts the sweeper of `wal` through `spawner`, once per buffer: a second start only logs a
  // warning and succeeds. Periods and ages come from the buffer's configuration, time from its
  // clock. The sweeper belongs to no call: it runs outside the caller's log span. When the
  // spawner cannot start it, the buffer keeps no sweeper (a later start may try again) and the
  // error is returned.
  static std::expected<void, data::SpawnError> start(const std::shared_ptr<WriteWal>& wal,
                                                     const data::TaskSpawner& spawner,
                                                     Hooks hooks = {});

  // Whether the service refused the upload in a way another identical attempt cannot change
  // (a path it rejects, a change or path it does not have, a permission it withholds). Stale
  // writes, transient statuses and local failures are not: the next tick may well succeed.
  static bool refused_for_good(const WalError& error);
  // Whether the upload failed because the service could not be reached (UNAVAILABLE or
  // DEADLINE_EXCEEDED): the backend kept the content, and a later attempt may well land.
  static bool unreachable(const WalError& error);

 private:
  struct Sweeper;
  // Sets the clock's timer for the next tick, which hands the sweep to the spawner.
  static void wait_for_tick(std::shared_ptr<Sweeper> sweeper);
  static void sweep(std::shared_ptr<Sweeper> sweeper);
};

}  // namespace tulv::storage
