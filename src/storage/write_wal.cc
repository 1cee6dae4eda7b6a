#include "storage/write_wal.h"

#include <algorithm>
#include <utility>

#include "data/write_handle.h"
#include "util/log.h"

namespace tulv::storage {
namespace {

// The faults of a call whose entry was removed while it worked on it.
constexpr const char* kWriteEntryGone = "wal write: key missing on update";
constexpr const char* kTruncateEntryGone = "wal truncate: key missing on update";
constexpr const char* kReplaceEntryGone = "wal replace: missing version for vacant entry";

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
  slot.cv.wait(lock, [&] { return !slot.copying; });
  return lock;
}

template <typename Change>
std::expected<void, WalError> WriteWal::mutate(std::uint64_t ino, SlotPtr slot,
                                               const char* missing_text, Change&& change) {
  const util::Clock::MonoTime now = clock_->now();
  // Declared before any lock so they are released after it.
  WalPinPtr fresh_pin;
  WalPinPtr released_pin;
  bool pin_taken = false;
  for (;;) {
    std::unique_lock lock = lock_for_change(*slot);
    if (slot->removed) return internal(missing_text);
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
  auto applied = mutate(ino, std::move(*slot), kWriteEntryGone,
                        [&](WalEntry& e) -> std::expected<void, WalError> {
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
  return mutate(ino, std::move(*slot), kTruncateEntryGone,
                [&](WalEntry& e) -> std::expected<void, WalError> {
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
      if (!version) return internal(kReplaceEntryGone);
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
    if (slot->removed) continue;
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
  if (slot->removed) return std::nullopt;
  return slot->entry.content.copy_range(offset, size);
}

std::expected<void, WalError> WriteWal::flush(std::uint64_t ino) { return flush_impl(ino, true); }

std::expected<void, WalError> WriteWal::flush_unless_in_flight(std::uint64_t ino) {
  return flush_impl(ino, false);
}

bool WriteWal::checks_lock_rules() { return kLockRuleChecks; }

std::expected<void, WalError> WriteWal::flush_impl(std::uint64_t ino, bool wait_for_in_flight) {
  if (kLockRuleChecks && data::write_handle_held_on_this_thread()) {
    return internal("wal flush while holding a repository write handle");
  }
  std::optional<std::uint64_t> order_key;
  for (;;) {
    SlotPtr slot = find(ino);
    if (!slot) return {};
    // Asked once, before any lock (the backend may take inode-table locks), and only when there
    // is an entry that may need an upload.
    if (!order_key) order_key = backend_->order_key(ino);
    const std::uint64_t key = *order_key;
    const std::uint8_t* source;
    std::uint64_t length;
    std::uint64_t count;
    std::uint64_t generation;
    {
      std::unique_lock lock(slot->mu);
      if (slot->removed || !slot->entry.dirty) return {};
      if (slot->entry.in_flight) {
        if (!wait_for_in_flight) return {};
        slot->cv.wait(lock, [&] { return slot->removed || !slot->entry.in_flight; });
        continue;
      }
      slot->entry.in_flight = true;
      slot->uploading = true;
      slot->order_key = key;
      slot->copying = true;
      source = slot->entry.content.data();
      length = slot->entry.content.size();
      count = slot->entry.write_count;
      generation = slot->entry.generation;
    }

    // Clears the in-flight mark of this entry (never of a later entry of the same inode) on
    // every way out, including an abandoned upload, and only once: after it is cleared a later
    // flush of the same entry may set the mark again for an upload of its own.
    struct InFlightGuard {
      WriteWal* wal;
      std::uint64_t ino;
      const SlotPtr& slot;
      bool ended = false;
      void end() {
        if (std::exchange(ended, true)) return;
        wal->end_upload(ino, slot);
      }
      ~InFlightGuard() { end(); }
    } guard{this, ino, slot};

    // The one copy of the content, made without the entry lock: `copying` keeps the block as
    // it is until the copy is done.
    std::expected<WalSnapshot, util::Fault> copied =
        [&]() -> std::expected<WalSnapshot, util::Fault> {
      try {
        return WalSnapshot(reinterpret_cast<const char*>(source), length);
      } catch (const std::bad_alloc&) {
        return std::unexpected(util::Fault::system("out of memory for the flush snapshot"));
      }
    }();
    bool removed = false;
    {
      std::lock_guard lock(slot->mu);
      slot->copying = false;
      removed = slot->removed;
    }
    slot->cv.notify_all();
    if (!copied) return std::unexpected(WalError(std::move(copied.error())));
    // Removed while it was copied (its file deleted, or dropped by a reset): its content must
    // not go out after a newer entry of the inode, or to a file deleted meanwhile.
    if (removed) return {};
    if (config_.hooks.before_upload_order) config_.hooks.before_upload_order(ino);
    wait_for_retired_upload(key, generation);
    {
      std::lock_guard lock(slot->mu);
      if (slot->removed) return {};
    }

    std::expected<client::Oid, FsError> uploaded = [&] {
      auto span = log::Span::create(log::Level::Debug, "TulvLL::flush_stored_content", kWalTarget,
                                    {{"ino", ino}, {"content_len", length}});
      auto entered = span.enter();
      return backend_->upload(ino, std::move(*copied));
    }();

    WalPinPtr released_pin;
    {
      std::lock_guard lock(slot->mu);
      Slot& s = *slot;
      if (!s.removed && uploaded && s.entry.write_count == count) {
        s.entry.dirty = false;
        s.entry.base_oid = *uploaded;
        released_pin = std::move(s.entry.pin);
      }
    }
    guard.end();
    released_pin.reset();
    if (!uploaded) return std::unexpected(WalError(std::move(uploaded.error())));
    return {};
  }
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
  }
  WalPinPtr pin;
  HeapVec content;
  bool uploading;
  bool dirty;
  std::uint64_t key;
  {
    std::unique_lock lock = lock_for_change(*slot);
    slot->removed = true;
    uploading = slot->uploading;
    dirty = slot->entry.dirty;
    key = slot->order_key;
    pin = std::move(slot->entry.pin);
    content = std::move(slot->entry.content);
  }
  slot->cv.notify_all();
  if (uploading) {
    // Kept even if that upload ends meanwhile: a retired entry no longer uploading holds no one.
    Shard& shard = shard_for(key);
    std::lock_guard lock(shard.mu);
    shard.retired.emplace(key, slot);
  }
  return dirty ? Removed::Dirty : Removed::Clean;
}

bool WriteWal::entry_went(const WalError& error) {
  const util::Fault* fault = error.fault();
  if (fault == nullptr || fault->kind() != util::Fault::Kind::Internal) return false;
  return fault->message() == kWriteEntryGone || fault->message() == kTruncateEntryGone ||
         fault->message() == kReplaceEntryGone;
}

namespace {

// Forgets `slot` as a retired entry of `ino`, if it is one.
template <typename Map, typename Ptr>
void erase_retired(Map& retired, std::uint64_t ino, const Ptr& slot) {
  auto [begin, end] = retired.equal_range(ino);
  for (auto it = begin; it != end; ++it) {
    if (it->second == slot) {
      retired.erase(it);
      return;
    }
  }
}

}  // namespace

void WriteWal::wait_for_retired_upload(std::uint64_t key, std::uint64_t generation) {
  Shard& shard = shard_for(key);
  for (;;) {
    SlotPtr earlier;
    {
      std::lock_guard lock(shard.mu);
      auto [begin, end] = shard.retired.equal_range(key);
      for (auto it = begin; it != end; ++it) {
        if (it->second->entry.generation < generation) {
          earlier = it->second;
          break;
        }
      }
    }
    if (!earlier) return;
    {
      std::unique_lock lock(earlier->mu);
      earlier->cv.wait(lock, [&] { return !earlier->uploading; });
    }
    // The mark of an upload that ended before its entry was filed here is dropped by the next
    // flush instead.
    std::lock_guard lock(shard.mu);
    erase_retired(shard.retired, key, earlier);
  }
}

void WriteWal::end_upload(std::uint64_t, const SlotPtr& slot) {
  bool was_uploading;
  std::uint64_t key;
  {
    std::lock_guard lock(slot->mu);
    key = slot->order_key;
    was_uploading = slot->uploading;
    slot->uploading = false;
    slot->entry.in_flight = false;
  }
  if (!was_uploading) return;
  slot->cv.notify_all();
  Shard& shard = shard_for(key);
  std::lock_guard lock(shard.mu);
  erase_retired(shard.retired, key, slot);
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
    if (slot->removed || !e.dirty || e.in_flight) continue;
    if (at_least(e.last_write, idle) || at_least(e.dirty_since, max_age)) due.push_back(ino);
  }
  std::sort(due.begin(), due.end());
  return due;
}

std::optional<WalEntryState> WriteWal::entry_state(std::uint64_t ino) const {
  SlotPtr slot = find(ino);
  if (!slot) return std::nullopt;
  std::lock_guard lock(slot->mu);
  if (slot->removed) return std::nullopt;
  const WalEntry& e = slot->entry;
  return WalEntryState{e.last_write,  e.dirty_since,    e.content.size(),
                       e.write_count, e.pin != nullptr, e.base_oid,
                       e.dirty,       e.in_flight,      e.generation};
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
