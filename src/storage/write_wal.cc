#include "storage/write_wal.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "data/write_handle.h"
#include "util/log.h"

namespace tulv::storage {
namespace {

constexpr std::string_view kWalTarget = "tulvfs_core::write_wal";

#if !defined(NDEBUG) || defined(TULV_LOCK_RULE_CHECKS)
constexpr bool kLockRuleChecks = true;
#else
constexpr bool kLockRuleChecks = false;
#endif

util::Fault heap_fault(const IoError& error) { return util::Fault::system(error.to_string()); }

std::unexpected<WalError> internal(const char* message,
                                   std::source_location where = std::source_location::current()) {
  return std::unexpected(WalError(util::Fault::internal(message, where)));
}

}  // namespace

WalConfig WalConfig::from_options(const data::CoreOptions& options, std::filesystem::path dir) {
  WalConfig c;
  c.dir = std::move(dir);
  c.idle_flush = options.wal_idle_flush;
  c.max_dirty_age = options.wal_max_dirty_age;
  c.sweep_period = options.wal_sweep_period;
  c.chunk_size = options.wal_chunk_size;
  return c;
}

std::shared_ptr<WriteWal> WriteWal::create(std::unique_ptr<EphemeralHeap> heap, WalConfig config,
                                           std::shared_ptr<WalBackend> backend,
                                           std::shared_ptr<util::Clock> clock) {
  return std::shared_ptr<WriteWal>(
      new WriteWal(std::move(heap), std::move(config), std::move(backend), std::move(clock)));
}

WriteWal::WriteWal(std::unique_ptr<EphemeralHeap> heap, WalConfig config,
                   std::shared_ptr<WalBackend> backend, std::shared_ptr<util::Clock> clock)
    : heap_(std::move(heap)),
      config_(std::move(config)),
      backend_(std::move(backend)),
      clock_(std::move(clock)) {}

WriteWal::~WriteWal() {
  // Entries go before the heap, with no lock held while their pins are released.
  for (Shard& shard : shards_) {
    std::unordered_map<std::uint64_t, SlotPtr> slots;
    {
      std::lock_guard lock(shard.mu);
      slots.swap(shard.slots);
    }
  }
}

WriteWal::SlotPtr WriteWal::find(std::uint64_t ino) const {
  Shard& shard = shard_for(ino);
  std::lock_guard lock(shard.mu);
  auto it = shard.slots.find(ino);
  return it == shard.slots.end() ? nullptr : it->second;
}

WriteWal::SlotPtr WriteWal::insert_if_absent(std::uint64_t ino, SlotPtr slot) {
  Shard& shard = shard_for(ino);
  std::lock_guard lock(shard.mu);
  if (auto it = shard.slots.find(ino); it != shard.slots.end()) return it->second;
  // Writes from here on go to the new entry: a flush finding it no longer reports the loss.
  shard.gone.erase(ino);
  // Numbered here, under the shard lock every entry of the inode is inserted under, so that the
  // numbers of an inode's entries follow the order they entered the map, which is the order
  // their uploads must keep.
  slot->entry.generation = next_generation_.fetch_add(1, std::memory_order_relaxed);
  shard.slots.emplace(ino, slot);
  return slot;
}

WriteWal::SlotPtr WriteWal::new_slot(HeapVec content, client::Oid base_oid,
                                     util::Clock::MonoTime now) {
  auto slot = std::make_shared<Slot>();
  WalEntry& e = slot->entry;
  e.last_write = now;
  e.dirty_since = now;
  e.content = std::move(content);
  e.base_oid = base_oid;
  return slot;
}

std::expected<void, WalError> WriteWal::load_or_seed(std::uint64_t ino) {
  auto slot = seeded_slot(ino);
  if (!slot) return std::unexpected(std::move(slot.error()));
  return {};
}

std::expected<WriteWal::SlotPtr, WalError> WriteWal::seeded_slot(std::uint64_t ino) {
  if (SlotPtr existing = find(ino)) return existing;
  auto seed = backend_->seed(ino);
  if (!seed) return std::unexpected(WalError(std::move(seed.error())));
  auto content = HeapVec::from_slice(*heap_, seed->content);
  if (!content) return std::unexpected(WalError(heap_fault(content.error())));
  // A racing seeder's entry wins; ours is dropped on return, outside the shard lock.
  SlotPtr mine = new_slot(std::move(*content), seed->base_oid, clock_->now());
  return insert_if_absent(ino, mine);
}

std::unique_lock<std::mutex> WriteWal::lock_for_change(Slot& slot) {
  std::unique_lock lock(slot.mu);
  slot.cv.wait(lock, [&] { return slot.state != SlotState::Copying; });
  return lock;
}

template <typename Change>
std::expected<void, WalError> WriteWal::mutate(std::uint64_t ino, SlotPtr slot, Change&& change) {
  const util::Clock::MonoTime now = clock_->now();
  // Declared before any lock so they are released after it.
  WalPinPtr fresh_pin;
  WalPinPtr released_pin;
  bool pin_taken = false;
  for (;;) {
    std::unique_lock lock = lock_for_change(*slot);
    if (slot->removed()) return std::unexpected(WalError(WalError::EntryGone{ino}));
    WalEntry& e = slot->entry;
    if (!e.dirty && !pin_taken) {
      // A pin is an inode-table operation: take it unlocked, then look again.
      lock.unlock();
      fresh_pin = backend_->pin(ino);
      pin_taken = true;
      continue;
    }
    if (auto changed = change(e); !changed) return std::unexpected(std::move(changed.error()));
    if (!e.dirty) {
      e.dirty = true;
      e.dirty_since = now;
      released_pin = std::exchange(e.pin, std::move(fresh_pin));
    }
    e.last_write = now;
    ++e.write_count;
    return {};
  }
}

std::expected<std::uint32_t, WalError> WriteWal::write(std::uint64_t ino, std::uint64_t offset,
                                                       std::span<const std::uint8_t> data) {
  if (data.size() > UINT64_MAX - offset) return internal("write offset overflow");
  auto slot = seeded_slot(ino);
  if (!slot) return std::unexpected(std::move(slot.error()));
  const std::uint64_t end = offset + data.size();
  auto applied = mutate(ino, std::move(*slot), [&](WalEntry& e) -> std::expected<void, WalError> {
    if (e.content.size() < end) {
      if (auto grown = e.content.reserve(*heap_, end); !grown) {
        return std::unexpected(WalError(heap_fault(grown.error())));
      }
    }
    if (!e.content.write_at(offset, data)) {
      return internal("wal write: buffer shorter than reserved");
    }
    return {};
  });
  if (!applied) return std::unexpected(applied.error());
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(data.size(), UINT32_MAX));
}

std::expected<void, WalError> WriteWal::truncate(std::uint64_t ino, std::uint64_t size) {
  if (size == 0) return replace(ino, {});
  auto slot = seeded_slot(ino);
  if (!slot) return std::unexpected(std::move(slot.error()));
  return mutate(ino, std::move(*slot), [&](WalEntry& e) -> std::expected<void, WalError> {
    if (size <= e.content.size()) {
      (void)e.content.truncate(size);
      return {};
    }
    if (auto grown = e.content.reserve(*heap_, size); !grown) {
      return std::unexpected(WalError(heap_fault(grown.error())));
    }
    (void)e.content.zero_fill_to(size);
    return {};
  });
}

std::expected<void, WalError> WriteWal::replace(std::uint64_t ino,
                                                std::span<const std::uint8_t> data) {
  std::optional<client::Oid> version;
  if (!find(ino)) {
    auto looked_up = backend_->base_oid(ino);
    if (!looked_up) return std::unexpected(WalError(std::move(looked_up.error())));
    version = *looked_up;
  }
  // Made before any lock: the content swaps in as one step, so a flush copies either the old
  // content or the new, never a mix of the two.
  auto fresh_content = HeapVec::from_slice(*heap_, data);
  if (!fresh_content) return std::unexpected(WalError(heap_fault(fresh_content.error())));
  const util::Clock::MonoTime now = clock_->now();
  // Released (or freed) on return, after every lock.
  WalPinPtr pin = backend_->pin(ino);
  WalPinPtr released_pin;
  HeapVec old_content;
  for (;;) {
    SlotPtr slot = find(ino);
    if (!slot) {
      if (!version) return std::unexpected(WalError(WalError::EntryGone{ino}));
      SlotPtr fresh = new_slot(std::move(*fresh_content), *version, now);
      fresh->entry.write_count = 1;
      fresh->entry.dirty = true;
      fresh->entry.pin = std::move(pin);
      if (insert_if_absent(ino, fresh) == fresh) return {};
      // A seeder got there first: replace its entry's content instead.
      *fresh_content = std::move(fresh->entry.content);
      pin = std::move(fresh->entry.pin);
      continue;
    }
    std::unique_lock lock = lock_for_change(*slot);
    if (slot->removed()) continue;
    WalEntry& e = slot->entry;
    old_content = std::exchange(e.content, std::move(*fresh_content));
    e.last_write = now;
    ++e.write_count;
    if (!e.dirty) {
      e.dirty = true;
      e.dirty_since = now;
      if (version) e.base_oid = *version;
      released_pin = std::exchange(e.pin, std::move(pin));
    }
    return {};
  }
}

std::optional<std::vector<std::uint8_t>> WriteWal::read(std::uint64_t ino, std::uint64_t offset,
                                                        std::uint32_t size) const {
  SlotPtr slot = find(ino);
  if (!slot) return std::nullopt;
  std::lock_guard lock(slot->mu);
  if (slot->removed()) return std::nullopt;
  return slot->entry.content.copy_range(offset, size);
}

std::expected<void, WalError> WriteWal::flush(std::uint64_t ino) { return flush_impl(ino, false); }

std::expected<void, WalError> WriteWal::flush_unless_in_flight(std::uint64_t ino) {
  return flush_impl(ino, true);
}

bool WriteWal::checks_lock_rules() { return kLockRuleChecks; }

std::expected<void, WalError> WriteWal::flush_impl(std::uint64_t ino, bool sweeper) {
  if (kLockRuleChecks && data::write_handle_held_on_this_thread()) {
    return internal("wal flush while holding a repository write handle");
  }
  SlotPtr slot = find(ino);
  if (!slot) return outcome_without_entry(ino);
  // The writes this call answers for: those made before it began.
  std::uint64_t target;
  {
    std::lock_guard lock(slot->mu);
    target = slot->entry.write_count;
  }
  // Asked once, before any lock (the backend may take inode-table locks).
  const std::uint64_t key = backend_->order_key(ino);
  for (;;) {
    FlushTurn turn = take_flush_turn(ino, key, slot, target, !sweeper);
    if (turn.kind == FlushTurn::Kind::Again) continue;
    if (turn.kind == FlushTurn::Kind::Done) return std::move(turn.result);
    auto copied = copy_for_upload(key, slot, turn.source);
    if (!copied) return std::unexpected(std::move(copied.error()));
    return upload_copy(ino, key, slot, target, turn.source, std::move(*copied), sweeper);
  }
}

std::expected<void, WalError> WriteWal::outcome_without_entry(std::uint64_t ino) {
  // Nothing buffered, unless an entry went with writes whose fate is still to be told.
  SlotPtr went;
  {
    Shard& shard = shard_for(ino);
    std::lock_guard lock(shard.mu);
    if (auto it = shard.gone.find(ino); it != shard.gone.end()) went = it->second;
  }
  if (!went) return {};
  std::unique_lock lock(went->mu);
  // Every write the entry held when it went: the removal may still be counting them.
  return outcome_of_removed(ino, lock, *went, std::numeric_limits<std::uint64_t>::max());
}

WriteWal::FlushTurn WriteWal::take_flush_turn(std::uint64_t ino, std::uint64_t key,
                                              const SlotPtr& slot, std::uint64_t target,
                                              bool wait_for_in_flight) {
  // Filed before the entry can leave `Idle`, so that an entry made after this one's removal
  // finds this flush and waits for it; taken out again when no flush begins after all.
  file(key, slot);
  std::unique_lock lock(slot->mu);
  if (slot->removed()) {
    lock.unlock();
    unfile(key, slot);
    lock.lock();
    return FlushTurn::done(outcome_of_removed(ino, lock, *slot, target));
  }
  if (!slot->entry.dirty || slot->sent_count >= target) {
    lock.unlock();
    unfile(key, slot);
    return FlushTurn::done({});
  }
  if (slot->in_flight()) {
    if (wait_for_in_flight) {
      slot->cv.wait(lock, [&] { return slot->removed() || !slot->in_flight(); });
    }
    lock.unlock();
    unfile(key, slot);
    return wait_for_in_flight ? FlushTurn{} : FlushTurn::done({});
  }
  slot->state = SlotState::Copying;
  return FlushTurn{FlushTurn::Kind::Copy,
                   FlushSource{slot->entry.content.data(), slot->entry.content.size(),
                               slot->entry.write_count, slot->entry.generation},
                   {}};
}

std::expected<WalSnapshot, WalError> WriteWal::copy_for_upload(std::uint64_t key,
                                                               const SlotPtr& slot,
                                                               const FlushSource& source) {
  // The one copy of the content, made without the entry lock: `Copying` keeps the block as it
  // is until the copy is done.
  std::expected<WalSnapshot, util::Fault> copied =
      [&]() -> std::expected<WalSnapshot, util::Fault> {
    try {
      return WalSnapshot(reinterpret_cast<const char*>(source.data), source.length);
    } catch (const std::bad_alloc&) {
      return std::unexpected(util::Fault::system("out of memory for the flush snapshot"));
    }
  }();
  {
    std::lock_guard lock(slot->mu);
    slot->state = copied ? SlotState::Uploading : SlotState::Idle;
  }
  slot->cv.notify_all();
  if (!copied) {
    unfile(key, slot);
    return std::unexpected(WalError(std::move(copied.error())));
  }
  return std::move(*copied);
}

std::expected<void, WalError> WriteWal::upload_copy(std::uint64_t ino, std::uint64_t key,
                                                    const SlotPtr& slot, std::uint64_t target,
                                                    const FlushSource& source, WalSnapshot content,
                                                    bool sweeper) {
  // Ends the flush on every way out, including an abandoned upload, and only once.
  struct FlushGuard {
    WriteWal* wal;
    std::uint64_t ino;
    std::uint64_t key;
    const SlotPtr& slot;
    bool ended = false;
    void end() {
      if (!std::exchange(ended, true)) wal->end_flush(ino, key, slot);
    }
    ~FlushGuard() { end(); }
  } guard{this, ino, key, slot};

  if (config_.hooks.before_upload_order) config_.hooks.before_upload_order(ino);
  wait_for_earlier_flush(key, source.generation);
  bool removed;
  {
    std::lock_guard lock(slot->mu);
    removed = slot->removed();
  }
  // Removed while it waited (its file deleted, or dropped by a reset): its content must not go
  // out after a newer entry of the inode, or to a file deleted meanwhile.
  if (removed) {
    guard.end();
    std::unique_lock lock(slot->mu);
    return outcome_of_removed(ino, lock, *slot, target);
  }

  std::expected<client::Oid, FsError> uploaded = [&] {
    auto span = log::Span::create(log::Level::Debug, "TulvLL::flush_stored_content", kWalTarget,
                                  {{"ino", ino}, {"content_len", source.length}});
    auto entered = span.enter();
    return backend_->upload(ino, std::move(content),
                            sweeper ? client::Attempts::One : client::Attempts::Retried);
  }();

  WalPinPtr released_pin = record_upload(*slot, source.count, uploaded);
  guard.end();
  released_pin.reset();
  if (!uploaded) return std::unexpected(WalError(std::move(uploaded.error())));
  // This upload carried every write the call answers for, whatever became of the entry since
  // it was copied.
  return {};
}

WalPinPtr WriteWal::record_upload(Slot& slot, std::uint64_t count,
                                  const std::expected<client::Oid, FsError>& uploaded) {
  if (!uploaded) return nullptr;
  std::lock_guard lock(slot.mu);
  slot.sent_count = std::max(slot.sent_count, count);
  if (slot.removed() || slot.entry.write_count != count) return nullptr;
  slot.entry.dirty = false;
  slot.entry.base_oid = *uploaded;
  return std::move(slot.entry.pin);
}

std::expected<void, WalError> WriteWal::outcome_of_removed(std::uint64_t ino,
                                                           std::unique_lock<std::mutex>& lock,
                                                           Slot& slot, std::uint64_t target) {
  slot.cv.wait(lock, [&] { return slot.state == SlotState::Removed; });
  if (!slot.removed_dirty || slot.sent_count >= std::min(target, slot.removed_count)) return {};
  return std::unexpected(WalError(WalError::EntryGone{ino}));
}

bool WriteWal::remove(std::uint64_t ino) { return remove_entry(ino) != Removed::Absent; }

WriteWal::Removed WriteWal::remove_entry(std::uint64_t ino) {
  SlotPtr slot;
  {
    Shard& shard = shard_for(ino);
    std::lock_guard lock(shard.mu);
    auto node = shard.slots.extract(ino);
    if (node.empty()) return Removed::Absent;
    slot = std::move(node.mapped());
    // Filed in the same step as it leaves the map: a flush that begins before this removal has
    // looked at the entry must find it and wait for the answer, never "nothing buffered" while
    // its writes go unsent. Taken out again below if the entry held nothing unsent.
    shard.gone.insert_or_assign(ino, slot);
  }
  if (config_.hooks.after_entry_taken) config_.hooks.after_entry_taken(ino);
  WalPinPtr pin;
  HeapVec content;
  bool dirty;
  bool lost_now;
  {
    std::unique_lock lock = lock_for_change(*slot);
    dirty = slot->entry.dirty;
    slot->removed_dirty = dirty;
    slot->removed_count = slot->entry.write_count;
    slot->state =
        slot->state == SlotState::Uploading ? SlotState::RemovedUploading : SlotState::Removed;
    lost_now = slot->state == SlotState::Removed && slot->lost();
    pin = std::move(slot->entry.pin);
    content = std::move(slot->entry.content);
  }
  slot->cv.notify_all();
  if (!dirty) {
    // A dirty entry stays filed for a flush that begins only now, until a new entry of the
    // inode is made; a clean one has nothing to answer for.
    Shard& shard = shard_for(ino);
    std::lock_guard lock(shard.mu);
    if (auto it = shard.gone.find(ino); it != shard.gone.end() && it->second == slot) {
      shard.gone.erase(it);
    }
  }
  if (lost_now) backend_->content_dropped(ino);
  return dirty ? Removed::Dirty : Removed::Clean;
}

void WriteWal::file(std::uint64_t key, const SlotPtr& slot) {
  Shard& shard = shard_for(key);
  std::lock_guard lock(shard.mu);
  shard.flushing.emplace(key, slot);
}

void WriteWal::unfile(std::uint64_t key, const SlotPtr& slot) {
  Shard& shard = shard_for(key);
  std::lock_guard lock(shard.mu);
  auto [begin, end] = shard.flushing.equal_range(key);
  for (auto it = begin; it != end; ++it) {
    if (it->second == slot) {
      shard.flushing.erase(it);
      return;
    }
  }
}

std::size_t WriteWal::flushes_filed() const {
  std::size_t n = 0;
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    n += shard.flushing.size();
  }
  return n;
}

void WriteWal::wait_for_earlier_flush(std::uint64_t key, std::uint64_t generation) {
  Shard& shard = shard_for(key);
  // Each earlier entry is waited for once: a filing that stays after its flush left flight (one
  // about to be taken out) holds no one.
  std::vector<SlotPtr> waited;
  for (;;) {
    SlotPtr earlier;
    {
      std::lock_guard lock(shard.mu);
      auto [begin, end] = shard.flushing.equal_range(key);
      for (auto it = begin; it != end; ++it) {
        // Read without the entry's lock: the generation is fixed before the entry is shared.
        if (it->second->entry.generation < generation &&
            std::ranges::find(waited, it->second) == waited.end()) {
          earlier = it->second;
          break;
        }
      }
    }
    if (!earlier) return;
    {
      std::unique_lock lock(earlier->mu);
      earlier->cv.wait(lock, [&] { return !earlier->in_flight(); });
    }
    waited.push_back(std::move(earlier));
  }
}

void WriteWal::end_flush(std::uint64_t ino, std::uint64_t key, const SlotPtr& slot) {
  bool lost_now = false;
  {
    std::lock_guard lock(slot->mu);
    if (slot->state == SlotState::RemovedUploading) {
      slot->state = SlotState::Removed;
      lost_now = slot->lost();
    } else {
      slot->state = SlotState::Idle;
    }
  }
  slot->cv.notify_all();
  if (lost_now) backend_->content_dropped(ino);
  unfile(key, slot);
}

std::vector<std::uint64_t> WriteWal::due_for_flush(util::Clock::MonoTime now,
                                                   std::chrono::nanoseconds idle,
                                                   std::chrono::nanoseconds max_age) const {
  std::vector<std::pair<std::uint64_t, SlotPtr>> all;
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    for (const auto& [ino, slot] : shard.slots) all.emplace_back(ino, slot);
  }
  // An instant after `now` counts as no time elapsed, and then the test fails.
  auto at_least = [&](util::Clock::MonoTime since, std::chrono::nanoseconds wanted) {
    return since <= now && now - since >= wanted;
  };
  std::vector<std::uint64_t> due;
  for (const auto& [ino, slot] : all) {
    std::lock_guard lock(slot->mu);
    const WalEntry& e = slot->entry;
    if (slot->removed() || !e.dirty || slot->in_flight()) continue;
    if (at_least(e.last_write, idle) || at_least(e.dirty_since, max_age)) due.push_back(ino);
  }
  std::sort(due.begin(), due.end());
  return due;
}

std::optional<WalEntryState> WriteWal::entry_state(std::uint64_t ino) const {
  SlotPtr slot = find(ino);
  if (!slot) return std::nullopt;
  std::lock_guard lock(slot->mu);
  if (slot->removed()) return std::nullopt;
  const WalEntry& e = slot->entry;
  return WalEntryState{e.last_write,  e.dirty_since,     e.content.size(),
                       e.write_count, e.pin != nullptr,  e.base_oid,
                       e.dirty,       slot->in_flight(), e.generation};
}

std::optional<bool> WriteWal::try_has_entry(std::uint64_t ino) const {
  Shard& shard = shard_for(ino);
  std::unique_lock lock(shard.mu, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  auto it = shard.slots.find(ino);
  if (it == shard.slots.end()) return false;
  // Only tried, never waited for, so the order against the shard's lock does not matter here.
  std::unique_lock slot_lock(it->second->mu, std::try_to_lock);
  if (!slot_lock.owns_lock()) return std::nullopt;
  return !it->second->removed();
}

std::size_t WriteWal::entry_count() const {
  std::size_t n = 0;
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    n += shard.slots.size();
  }
  return n;
}

}  // namespace tulv::storage
