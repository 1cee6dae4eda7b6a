#pragma once

// The write buffer: one entry per file inode being written, holding the file's whole current
// content in a file-backed heap of its own. Every write, truncation and read of a service-backed
// or new file goes through it; content reaches the service only through `flush`, which uploads a
// snapshot through the backend while writes go on.
//
// Entries live in a sharded map. Each entry has its own lock, held only across synchronous
// steps: never while seeding from the service, taking a pin or uploading. A map shard's lock and
// an entry's lock are never held together.
//
// Generations: an entry removed while an upload of it runs is marked removed, and an entry made
// again under the same inode is a new object with a new generation, so the old upload's result
// can neither mark the new entry clean nor end the new entry's flush.
//
// A flush copies the entry's content once, into the snapshot it hands to the upload, and does
// so without the entry lock: while the copy runs the entry is `Copying`, and writes,
// truncations and removal of that entry wait for it; reads and the sweeper's scan go on.
//
// Outcomes: a flush succeeds only when the writes made before it began have reached the service
// (its own upload or one it waited for carried them). An entry removed with writes no upload
// carried lost them: the flush of such an entry, and every write, truncation or replace that
// finds its entry removed under it, fails with `WalError::EntryGone`, and the backend hears of
// the loss (`WalBackend::content_dropped`). The buffer remembers such a loss per inode until a
// new entry of it is made, so that a flush that begins after the entry went still fails.
//
// Flushes must never run on a thread holding a repository's write handle (`data::WriteHandle`):
// the upload takes that handle itself, and `flush` may wait for another flush's upload, which
// waits for it too. Checking builds (NDEBUG unset, or the TULV_LOCK_RULE_CHECKS option) return
// a fault for such a flush instead of deadlocking.
//
// Thread-safety: every member may be called from any thread. Lifetime: shared; the inode layer
// holds the owning handle and the sweeper a weak one. Entries release their pins when the buffer
// goes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "client/ids.h"
#include "data/core_options.h"
#include "storage/ephemeral_heap.h"
#include "storage/heap_vec.h"
#include "storage/wal_backend.h"
#include "storage/wal_error.h"
#include "util/clock.h"

namespace tulv::storage {

struct WalConfig {
  std::filesystem::path dir;
  // An entry whose last write is at least this old is due for write-back.
  std::chrono::milliseconds idle_flush{500};
  // An entry dirty at least this long is due whatever its last write.
  std::chrono::milliseconds max_dirty_age{500};
  std::chrono::milliseconds sweep_period{100};
  std::uint64_t chunk_size = 67108864;

  // Observation points for tests; each runs on the flushing thread with no lock held.
  struct Hooks {
    // Once a flush has copied a live entry's content, before it orders its upload after those
    // of earlier entries of the inode.
    std::function<void(std::uint64_t ino)> before_upload_order;
    // Once a removal has taken an entry out of the map, before it looks at what the entry held.
    std::function<void(std::uint64_t ino)> after_entry_taken;
  };
  Hooks hooks;

  // The write-buffer settings of the core options, with `dir` as chosen for the heap.
  static WalConfig from_options(const data::CoreOptions& options, std::filesystem::path dir);
};

// One buffered inode. Instants are on the buffer's monotonic clock.
struct WalEntry {
  util::Clock::MonoTime last_write;
  // When the entry last went from clean to dirty.
  util::Clock::MonoTime dirty_since;
  HeapVec content;
  std::uint64_t write_count = 0;
  // Held while dirty so the inode cannot be evicted with unflushed content.
  WalPinPtr pin;
  // The blob the content was seeded from or last stored as.
  client::Oid base_oid;
  bool dirty = false;
  // Distinguishes this entry from a later one of the same inode: an entry that entered the
  // buffer later has a higher one. Fixed when the entry is inserted, before it is shared.
  std::uint64_t generation = 0;
};

// A copy of an entry's bookkeeping, for the sweeper's selection, the inode layer and tests.
struct WalEntryState {
  util::Clock::MonoTime last_write;
  util::Clock::MonoTime dirty_since;
  std::uint64_t length = 0;
  std::uint64_t write_count = 0;
  bool pinned = false;
  client::Oid base_oid;
  bool dirty = false;
  bool in_flight = false;
  std::uint64_t generation = 0;
};

class WriteWal {
 public:
  static std::shared_ptr<WriteWal> create(std::unique_ptr<EphemeralHeap> heap, WalConfig config,
                                          std::shared_ptr<WalBackend> backend,
                                          std::shared_ptr<util::Clock> clock = util::Clock::real());

  WriteWal(const WriteWal&) = delete;
  WriteWal& operator=(const WriteWal&) = delete;
  ~WriteWal();

  // Makes sure the inode has an entry, seeding it from the backend. The first entry wins a race.
  std::expected<void, WalError> load_or_seed(std::uint64_t ino);
  // Writes `data` at `offset` (zeros fill any gap) and returns its length clamped to 32 bits.
  std::expected<std::uint32_t, WalError> write(std::uint64_t ino, std::uint64_t offset,
                                               std::span<const std::uint8_t> data);
  // Sets the content's length. Truncation to 0 never reads the stored content.
  std::expected<void, WalError> truncate(std::uint64_t ino, std::uint64_t size);
  // Makes `data` the whole content in one step, without reading the stored content: a flush
  // uploads the content before or after, never part of each.
  std::expected<void, WalError> replace(std::uint64_t ino, std::span<const std::uint8_t> data);
  // [offset, offset + size) clipped to the content; none when the inode has no entry.
  std::optional<std::vector<std::uint8_t>> read(std::uint64_t ino, std::uint64_t offset,
                                                std::uint32_t size) const;

  // Uploads the entry if it is dirty. When another flush of it is uploading, waits for that one
  // and then flushes again if the entry is still dirty, so success means the bytes written
  // before this call have reached the service; `EntryGone` means the entry was removed with some
  // of them unsent (see Outcomes above). Never call it holding a write handle (above).
  std::expected<void, WalError> flush(std::uint64_t ino);
  // The sweeper's flush: an entry already being uploaded is skipped at once, and the upload makes
  // one attempt (`client::Attempts::One`): the sweeper waits between tries itself, so that the
  // repository's write handle is free meanwhile. The same rule on write handles holds.
  std::expected<void, WalError> flush_unless_in_flight(std::uint64_t ino);

  // Whether this build turns a flush under a held write handle into a fault.
  static bool checks_lock_rules();

  // Forgets the inode's entry, freeing its content and releasing its pin. False when absent.
  bool remove(std::uint64_t ino);
  // As `remove`, telling whether the entry held content not yet uploaded when it went: read
  // under its lock, so that a write landing just before the removal is never missed.
  enum class Removed { Absent, Clean, Dirty };
  Removed remove_entry(std::uint64_t ino);

  // Whether `error` says the inode's entry was removed while the call worked on it (by a reset
  // of the repository's view, an unlink, or a refused upload), taking the call's writes unsent.
  static bool entry_went(const WalError& error) { return error.entry_gone() != nullptr; }

  // How many flushes are filed as under way for their order key; 0 once every flush ended.
  std::size_t flushes_filed() const;

  // Dirty entries not in flight whose last write is at least `idle` before `now` or that have
  // been dirty at least `max_age`, in ascending inode order.
  std::vector<std::uint64_t> due_for_flush(util::Clock::MonoTime now, std::chrono::nanoseconds idle,
                                           std::chrono::nanoseconds max_age) const;

  std::optional<WalEntryState> entry_state(std::uint64_t ino) const;
  std::size_t entry_count() const;
  // Whether the inode has a live entry (what `entry_state` finds), for a caller that must never
  // wait: nullopt when a lock it needs is held now.
  std::optional<bool> try_has_entry(std::uint64_t ino) const;

  const WalConfig& config() const { return config_; }
  const std::shared_ptr<util::Clock>& clock() const { return clock_; }
  EphemeralHeap& heap() { return *heap_; }

  // The sweeper's slot: filled once by `LeakyBucket::start`.
  std::mutex& sweeper_mutex() { return sweeper_mu_; }
  std::optional<data::SpawnedTask>& sweeper_slot() { return sweeper_; }  // requires sweeper_mutex

 private:
  // Where an entry's slot is in its life. Transitions, each made under the slot's lock:
  //   Idle -> Copying            a flush begins (filed first under its order key, see Shard)
  //   Copying -> Uploading       the copy is made
  //   Copying -> Idle            the copy failed
  //   Uploading -> Idle          the upload ended, sent or refused
  //   Idle -> Removed            removal: the content goes unsent when dirty
  //   Uploading -> RemovedUploading   removal while the flush waits its turn or uploads
  //   RemovedUploading -> Removed     that flush ended; sent only if it had begun uploading
  // Removal never meets `Copying`: it waits for the copy to end. `Removed` is final.
  enum class SlotState : std::uint8_t { Idle, Copying, Uploading, RemovedUploading, Removed };

  struct Slot {
    std::mutex mu;
    // Signalled at every change of `state`.
    std::condition_variable cv;
    WalEntry entry;                     // guarded by mu
    SlotState state = SlotState::Idle;  // guarded by mu
    // The write count the last successful upload carried. Guarded by mu.
    std::uint64_t sent_count = 0;
    // The write count when the entry was removed, and whether it was dirty then. Guarded by mu.
    std::uint64_t removed_count = 0;
    bool removed_dirty = false;

    bool removed() const {
      return state == SlotState::RemovedUploading || state == SlotState::Removed;
    }
    bool in_flight() const {
      return state == SlotState::Copying || state == SlotState::Uploading ||
             state == SlotState::RemovedUploading;
    }
    // Once `Removed`: whether writes made before the removal never reached the service.
    bool lost() const { return removed_dirty && sent_count < removed_count; }
  };
  using SlotPtr = std::shared_ptr<Slot>;

  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::uint64_t, SlotPtr> slots;  // guarded by mu
    // Entries whose flush is under way, by order key: filed before the entry leaves `Idle`, so
    // that an entry made after its removal always finds it, and taken out when that flush ends.
    std::unordered_multimap<std::uint64_t, SlotPtr> flushing;  // guarded by mu
    // Entries removed with writes that may not have reached the service, by inode, until a
    // new entry of the inode is made: a flush finding no entry asks here what became of them.
    std::unordered_map<std::uint64_t, SlotPtr> gone;  // guarded by mu
  };
  static constexpr std::size_t kShards = 16;

  WriteWal(std::unique_ptr<EphemeralHeap> heap, WalConfig config,
           std::shared_ptr<WalBackend> backend, std::shared_ptr<util::Clock> clock);

  Shard& shard_for(std::uint64_t ino) const { return shards_[ino % kShards]; }
  SlotPtr find(std::uint64_t ino) const;
  // Inserts `slot` unless the inode already has one; the slot that is in the map afterwards.
  SlotPtr insert_if_absent(std::uint64_t ino, SlotPtr slot);
  SlotPtr new_slot(HeapVec content, client::Oid base_oid, util::Clock::MonoTime now);
  // Waits until no flush of an earlier (lower generation) entry under `key` is under way, so
  // that uploads of one file reach the service in the order their entries were made. Never
  // waits for a later entry: two flushes each waiting for the other would never end.
  void wait_for_earlier_flush(std::uint64_t key, std::uint64_t generation);
  // Ends `slot`'s flush: its next state, a loss reported, its filing under `key` taken out.
  void end_flush(std::uint64_t ino, std::uint64_t key, const SlotPtr& slot);
  void file(std::uint64_t key, const SlotPtr& slot);
  void unfile(std::uint64_t key, const SlotPtr& slot);
  // What became of a removed entry's writes numbered up to `target`: waits (on `lock`, held on
  // the slot) for a flush of it still under way to end.
  static std::expected<void, WalError> outcome_of_removed(std::uint64_t ino,
                                                          std::unique_lock<std::mutex>& lock,
                                                          Slot& slot, std::uint64_t target);

  // Applies `change` to the entry under its lock and marks it dirty, taking a pin (outside the
  // lock) when the entry was clean. `change` returns an error to abandon with nothing changed.
  // The inode's entry, seeded from the backend when it has none.
  std::expected<SlotPtr, WalError> seeded_slot(std::uint64_t ino);
  // Locks the slot once no flush is copying its content.
  static std::unique_lock<std::mutex> lock_for_change(Slot& slot);
  template <typename Change>
  std::expected<void, WalError> mutate(std::uint64_t ino, SlotPtr slot, Change&& change);
  // The caller's flush waits for an upload in flight and lets it retry; the sweeper's does
  // neither. Its steps follow.
  std::expected<void, WalError> flush_impl(std::uint64_t ino, bool sweeper);

  // The content a flush copies, read under the entry lock as the entry became `Copying`.
  struct FlushSource {
    const std::uint8_t* data = nullptr;
    std::uint64_t length = 0;
    // The entry's write count and generation then.
    std::uint64_t count = 0;
    std::uint64_t generation = 0;
  };
  // What a flush does after one look at its entry: copy `source` (the entry is `Copying`), end
  // with `result`, or look again once the upload in flight it waited for ended.
  struct FlushTurn {
    enum class Kind { Again, Copy, Done };
    Kind kind = Kind::Again;
    FlushSource source;
    std::expected<void, WalError> result;
    static FlushTurn done(std::expected<void, WalError> result) {
      return FlushTurn{Kind::Done, {}, std::move(result)};
    }
  };
  // A flush that finds no entry: what became of the writes of one removed before it began.
  std::expected<void, WalError> outcome_without_entry(std::uint64_t ino);
  // Files the flush under `key` and takes the entry for copying when it has writes up to
  // `target` to send and no flush in flight (waited for when `wait_for_in_flight`).
  FlushTurn take_flush_turn(std::uint64_t ino, std::uint64_t key, const SlotPtr& slot,
                            std::uint64_t target, bool wait_for_in_flight);
  // The one copy of the content, without the entry lock; the entry is `Uploading` after it, or
  // `Idle` again (and the flush unfiled) when it failed.
  std::expected<WalSnapshot, WalError> copy_for_upload(std::uint64_t key, const SlotPtr& slot,
                                                       const FlushSource& source);
  // Waits for earlier entries' flushes of `key`, uploads the copy unless the entry went
  // meanwhile, and ends the flush.
  std::expected<void, WalError> upload_copy(std::uint64_t ino, std::uint64_t key,
                                            const SlotPtr& slot, std::uint64_t target,
                                            const FlushSource& source, WalSnapshot content,
                                            bool sweeper);
  // Stores what an upload of the writes up to `count` did to the entry: clean when nothing was
  // written since. The pin it released, to let go of with no lock held.
  static WalPinPtr record_upload(Slot& slot, std::uint64_t count,
                                 const std::expected<client::Oid, FsError>& uploaded);

  std::unique_ptr<EphemeralHeap> heap_;
  const WalConfig config_;
  const std::shared_ptr<WalBackend> backend_;
  const std::shared_ptr<util::Clock> clock_;
  mutable Shard shards_[kShards];
  std::atomic<std::uint64_t> next_generation_{1};

  std::mutex sweeper_mu_;
  std::optional<data::SpawnedTask> sweeper_;  // guarded by sweeper_mu_
};

}  // namespace tulv::storage
