#pragma once

// The hybrid memory-and-disk cache engine behind "trees", "blobs" and "conflicts".
//
// Memory part: entries of `std::shared_ptr<const T>` (a hit hands out another reference, never
// a copy), each weighed once at insertion. The weight is counted over the whole cache against
// one capacity, so an entry larger than any shard's share is still kept. Keys are spread over
// lock shards. Eviction is least recently used, with the bookkeeping moved off the hit path: a
// hit only stamps its entry and marks it used, touching no other entry. Stamps are an epoch that
// insertions advance (hits only read it, so they share no written cache line) joined with a
// per-shard sequence: exact order within a shard, insertion-grained order across shards. Each
// shard lists its entries by placement stamp; the evictor takes the shard whose tail was placed
// longest ago; a tail used since its placement is placed again at its last use's position (so it
// ranks by that use) and the next tail is considered; an unused tail is evicted. The shard
// tails' stamps are published as atomics, so choosing a victim takes no other shard's lock.
//
// Disk part (optional): entries reach it when the memory part evicts them (write on eviction),
// when the cache closes (flush), and at insertion only when the value alone outweighs the whole
// memory part (it goes straight to disk instead of emptying memory first). A memory miss consults
// it; a disk hit is brought back into memory marked as already on disk, so evicting it again costs
// no write. `insert` and `remove` invalidate the key's disk entry, so the disk never serves a value
// older than the one last inserted. A value too heavy to be brought back into memory is never
// read whole just to be dropped: `get_window` reads only the asked window of its file, and
// `contains` answers from the disk index alone.
//
// Thread-safety: every operation may run on any thread at once. Lock order: `evict_mu_`, then a
// shard's `mu`, then `DiskStore::mu_`; no two shard locks are ever held together.
// No I/O, no weigher call on a stored value and no release of a value happens under a shard
// lock: victims are taken out, the lock is dropped, then they are written and released.
//
// Closing: `close` may run while other threads still use the cache (the process's exit closes the
// caches while background tasks run). Every operation that may reach the disk part passes a
// `DiskUseGate` first and holds it until done; `close` shuts the gate, waits for the operations
// already through it (and for deferred disk writes), then flushes. An operation that finds the gate
// shut never waits: it keeps to the memory part, and a read that would need the disk part fails
// with `CacheError::Kind::Closed`. Keys name immutable values, so a later insert that no longer
// invalidates the disk copy leaves nothing stale there. A memory hit does not pass the gate.
//
// Lifetime: shared by `std::shared_ptr`; the last holder's release closes the cache, which
// flushes the memory part to disk on that thread (see `close`), without waiting for deferred disk
// writes, which hold the disk part themselves.

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "data/cache/cache_codec.h"
#include "data/cache/cache_error.h"
#include "data/cache/disk_store.h"
#include "data/cache/disk_use_gate.h"
#include "data/cache/hybrid_cache_support.h"
#include "data/task_spawner.h"

namespace tulv::data {

template <class K, class T>
class HybridCache {
 public:
  using Value = std::shared_ptr<const T>;
  using Weigher = std::function<std::uint64_t(const T&)>;
  using KeyCodec = CacheKeyCodec<K>;
  using ValueCodec = CacheValueCodec<T>;
  using Hash = CacheKeyHash<K>;
  using Equal = CacheKeyEqual<K>;

  static std::expected<std::shared_ptr<HybridCache>, CacheError> open(HybridCacheOptions options,
                                                                      Weigher weigher) {
    auto instruments = CacheInstruments::make(options.metrics.get(), options.name);
    std::shared_ptr<DiskStore> disk;
    if (options.dir) {
      auto opened = open_disk_part(options, instruments);
      if (!opened) return std::unexpected(std::move(opened.error()));
      disk = std::move(*opened);
    }
    return std::shared_ptr<HybridCache>(
        new HybridCache(std::move(options), std::move(weigher), std::move(disk), instruments));
  }

  HybridCache(const HybridCache&) = delete;
  HybridCache& operator=(const HybridCache&) = delete;
  ~HybridCache() { close_and_flush(/*wait_for_uses=*/false); }

  // The value under `key` from memory, else from disk; none on a miss. A disk read that fails
  // for a reason other than the entry's own bytes is an error (callers log it and miss).
  std::expected<std::optional<Value>, CacheError> get(const K& key) {
    const std::size_t h = Hash{}(key);
    if (Value v = lookup_memory(key, h)) {
      count(instruments_.memory_hits);
      return std::optional<Value>(std::move(v));
    }
    return get_after_memory_miss(key, h);
  }

  // The value under `key` when the memory part holds it and its shard's lock is free now; null
  // otherwise. Never waits and never reads the disk: for callers that must not block, which
  // then take `get`'s way. A hit counts and ranks as `get`'s does.
  Value peek_memory(const K& key) {
    Shard& s = shard(Hash{}(key));
    std::unique_lock l(s.mu, std::try_to_lock);
    if (!l.owns_lock()) return nullptr;
    auto it = s.map.find(key);
    if (it == s.map.end()) return nullptr;
    Node& n = it->second;
    n.last_used = next_stamp(s, false);
    n.used = true;
    Value v = n.value;
    l.unlock();
    count(instruments_.memory_hits);
    return v;
  }

 private:
  // Kept out of line so that a memory hit runs through a small function.
  [[gnu::noinline]] std::expected<std::optional<Value>, CacheError> get_after_memory_miss(
      const K& key, std::size_t h) {
    if (!disk_) {
      count(instruments_.misses);
      return std::optional<Value>();
    }
    DiskUseGate::Use use(gate_);
    if (!use.admitted()) return std::unexpected(CacheError::closed());
    const std::string dk = encode_cache_key(key);
    return read_disk(key, h, dk, disk_->lookup(dk));
  }

  // The value a disk lookup found, read whole and brought back into memory.
  std::expected<std::optional<Value>, CacheError> read_disk(const K& key, std::size_t h,
                                                            const std::string& dk,
                                                            const DiskStore::Lookup& found) {
    if (found.kind == DiskStore::Lookup::Kind::Pending) {
      count(instruments_.disk_hits);
      return std::optional<Value>(std::static_pointer_cast<const T>(found.pending_value));
    }
    if (found.kind == DiskStore::Lookup::Kind::Miss) {
      count(instruments_.misses);
      return std::optional<Value>();
    }
    auto bytes = disk_->read(dk, found);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes) {
      count(instruments_.misses);
      return std::optional<Value>();
    }
    auto value = ValueCodec::decode(std::move(**bytes));
    if (!value) {
      log_disk_value_undecodable(name_, value.error());
      DiskStore::Garbage garbage;
      {
        Shard& s = shard(h);
        std::lock_guard l(s.mu);
        if (disk_->is_current(dk, found.seq)) disk_->invalidate(dk, garbage);
      }
      DiskStore::dispose(garbage);
      count(instruments_.misses);
      return std::optional<Value>();
    }
    count(instruments_.disk_hits);
    promote(key, h, dk, *value, found.seq);
    return std::optional<Value>(std::move(*value));
  }

 public:
  // Stores `value` under `key` in memory, replacing any earlier value in memory and on disk,
  // then evicts least recently used entries beyond capacity (to disk when there is one). A value
  // heavier than the whole memory part is written to disk on this thread instead, leaving the
  // other entries in memory (memory only: it is not kept). Returns the stored value. A null
  // value stores nothing.
  Value insert(const K& key, Value value) {
    if (!value) return value;
    const DiskUseGate::Use use = disk_use();
    const std::uint64_t w = weigher_(*value);
    const std::size_t h = Hash{}(key);
    if (w > capacity_.load(std::memory_order_relaxed)) {
      store_beside_memory(key, h, value, use.admitted());
      return value;
    }
    Shard& s = shard(h);
    Value replaced;
    DiskStore::Garbage garbage;
    {
      std::lock_guard l(s.mu);
      auto [it, inserted] = s.map.try_emplace(key);
      Node& n = it->second;
      if (inserted) {
        n.key = &it->first;
        entries_.fetch_add(1, std::memory_order_relaxed);
      } else {
        replaced = std::move(n.value);
        usage_.fetch_sub(n.weight, std::memory_order_relaxed);
        unlink(s, n);
      }
      place_fresh(s, n, value, w, /*on_disk=*/false);
      if (use.admitted()) disk_->invalidate(encode_cache_key(key), garbage);
    }
    DiskStore::dispose(garbage);
    replaced.reset();
    evict_and_write(use.admitted());
    return value;
  }

  // Whether memory or disk holds a value under `key`, without reading it from disk. A memory hit
  // counts as a use, as in `get`.
  bool contains(const K& key) {
    const std::size_t h = Hash{}(key);
    if (Value v = lookup_memory(key, h)) {
      count(instruments_.memory_hits);
      return true;
    }
    const DiskUseGate::Use use = disk_use();
    const bool on_disk = use.admitted() &&
                         disk_->lookup(encode_cache_key(key)).kind != DiskStore::Lookup::Kind::Miss;
    count(on_disk ? instruments_.disk_hits : instruments_.misses);
    return on_disk;
  }

  // A window of a byte value: the whole shared value when memory (or a disk write still in
  // flight) holds it, for the caller to cut; else the window's bytes alone.
  struct Window {
    Value whole;        // set: cut the window from it
    std::string bytes;  // the window itself, when `whole` is null
  };

  // The window of `length` bytes (0: to the end) from `offset` of the value under `key`, or none
  // on a miss. A value on disk light enough for memory is read whole and brought back, as `get`
  // does; a heavier one is never brought back, so only the window is read from its file.
  std::expected<std::optional<Window>, CacheError> get_window(
      const K& key, std::uint64_t offset,
      std::uint64_t length) requires std::same_as<T, std::string> {
    const std::size_t h = Hash{}(key);
    if (Value v = lookup_memory(key, h)) {
      count(instruments_.memory_hits);
      return std::optional<Window>(Window{std::move(v), {}});
    }
    if (!disk_) {
      count(instruments_.misses);
      return std::optional<Window>();
    }
    DiskUseGate::Use use(gate_);
    if (!use.admitted()) return std::unexpected(CacheError::closed());
    const std::string dk = encode_cache_key(key);
    const auto found = disk_->lookup(dk);
    // The stored bytes, a bound of the value's weight (equal to it when stored uncompressed).
    const std::uint64_t stored =
        found.file_size -
        std::min<std::uint64_t>(found.file_size, DiskStore::kHeaderSize + dk.size());
    if (found.kind == DiskStore::Lookup::Kind::OnDisk &&
        stored > capacity_.load(std::memory_order_relaxed)) {
      auto bytes = disk_->read_range(dk, found, offset, length);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      count(*bytes ? instruments_.disk_hits : instruments_.misses);
      if (!*bytes) return std::optional<Window>();
      return std::optional<Window>(Window{nullptr, std::move(**bytes)});
    }
    auto got = read_disk(key, h, dk, found);
    if (!got) return std::unexpected(std::move(got.error()));
    if (!*got) return std::optional<Window>();
    return std::optional<Window>(Window{std::move(**got), {}});
  }

  // Drops the key from memory and from disk, including a write of it still in flight.
  void remove(const K& key) {
    const DiskUseGate::Use use = disk_use();
    const std::size_t h = Hash{}(key);
    Shard& s = shard(h);
    Value dropped;
    DiskStore::Garbage garbage;
    {
      std::lock_guard l(s.mu);
      auto it = s.map.find(key);
      if (it != s.map.end()) {
        Node& n = it->second;
        dropped = std::move(n.value);
        usage_.fetch_sub(n.weight, std::memory_order_relaxed);
        entries_.fetch_sub(1, std::memory_order_relaxed);
        unlink(s, n);
        publish_tail(s);
        s.map.erase(it);
      }
      if (use.admitted()) disk_->invalidate(encode_cache_key(key), garbage);
    }
    DiskStore::dispose(garbage);
    dropped.reset();
    publish_memory_gauges();
  }

  // Sets the memory capacity and evicts down to it, writing evicted entries to disk on this
  // thread before returning.
  std::expected<void, CacheError> resize(std::uint64_t capacity) {
    const DiskUseGate::Use use = disk_use();
    set_capacity(capacity);
    evict_and_write(use.admitted());
    return {};
  }

  // Sets the memory capacity and evicts down to it before returning, but leaves the disk writes
  // of the evicted entries to a short-lived thread of their own (the evicted values stay
  // readable meanwhile). For callers that hold a lock, such as the registry's resize callback.
  void resize_deferring_writes(std::uint64_t capacity) {
    struct Deferred {
      std::vector<Victim> victims;
      DiskUseGate::Use use;  // a close waits for these writes
    };
    auto deferred = std::make_shared<Deferred>(Deferred{{}, disk_use()});
    set_capacity(capacity);
    evict_over_capacity(deferred->victims, deferred->use.admitted());
    publish_memory_gauges();
    if (deferred->victims.empty()) return;
    auto started = detached_thread_spawner()(
        [disk = disk_, name = name_, deferred] {
          write_victims(disk.get(), name, deferred->victims);
        },
        log::TaskSpan::None);
    // Without a thread the writes happen here, late and under the caller's lock, rather than
    // leaving their disk reservations unresolved.
    if (!started) write_victims(disk_.get(), name_, deferred->victims);
  }

  // Shuts the disk part to later operations, waits for those already using it (deferred disk
  // writes included), then writes every entry in memory that the disk does not already hold;
  // later evictions drop their entries instead of writing them. The memory part stays usable,
  // and the directory lock goes once no writer holds the disk part. Idempotent; the destructor
  // runs it without the wait. May run beside any other operation, but blocks while operations
  // use the disk part: never call it on a thread that must not wait, nor from within an operation.
  void close() { close_and_flush(/*wait_for_uses=*/true); }

  // Whether `close` has begun.
  bool closing() const { return gate_->shut(); }

  std::uint64_t memory_usage() const { return usage_.load(std::memory_order_relaxed); }
  // The epoch that hits' stamps take now. It moves with every placement, so a caller that took a
  // value by a hit and finds the epoch unchanged since would stamp it no later than that hit did.
  std::uint64_t recency_epoch() const { return epoch_.load(std::memory_order_relaxed); }
  std::uint64_t memory_capacity() const { return capacity_.load(std::memory_order_relaxed); }
  std::size_t memory_entries() const { return entries_.load(std::memory_order_relaxed); }
  bool has_disk() const { return disk_ != nullptr; }
  std::uint64_t disk_usage() const { return disk_ ? disk_->usage() : 0; }
  std::uint64_t disk_capacity() const { return disk_ ? disk_->capacity() : 0; }
  std::size_t disk_entries() const { return disk_ ? disk_->entry_count() : 0; }
  std::uint64_t disk_bytes_read() const { return disk_ ? disk_->bytes_read() : 0; }
  const std::string& name() const { return name_; }

 private:
  static constexpr std::uint64_t kEmptyShard = UINT64_MAX;

  // Hot fields first: with the map's own key before it, a hit touches one cache line.
  struct Node {
    Value value;
    std::uint64_t last_used = 0;  // the stamp of the last hit
    bool used = false;            // hit since placed
    bool on_disk = false;         // the disk holds this value under `disk_seq`
    std::uint64_t placed = 0;     // the stamp by which its shard's list is ordered
    std::uint64_t weight = 0;
    std::uint64_t disk_seq = 0;
    const K* key = nullptr;  // the map's own key, stable for the node's life
    Node* prev = nullptr;    // towards the head (more recent)
    Node* next = nullptr;    // towards the tail (less recent)
  };

  struct alignas(64) Shard {
    std::mutex mu;
    std::unordered_map<K, Node, Hash, Equal, CacheLineAllocator<std::pair<const K, Node>>>
        map;               // guarded by mu
    Node* head = nullptr;  // guarded by mu; placed most recently
    Node* tail = nullptr;  // guarded by mu; placed longest ago
    // The tail's placement stamp, kEmptyShard when empty; written under mu, read by evictors
    // without it.
    std::atomic<std::uint64_t> tail_stamp{kEmptyShard};
    std::uint64_t stamp_epoch = 0;  // guarded by mu; the epoch of the last stamp made here
    std::uint64_t stamp_seq = 0;    // guarded by mu; stamps made here within that epoch
  };

  static constexpr int kSeqBits = 24;

  // A stamp for an access or placement in `s`, whose lock the caller holds. Stamps of one shard
  // strictly increase: the lock orders this read of the epoch after the last one made here. A
  // placement opens a new epoch and takes its sequence 0, the only such stamp anywhere, so every
  // hit that sees that epoch ranks after it.
  std::uint64_t next_stamp(Shard& s, bool placement) {
    if (placement) {
      const std::uint64_t e = epoch_.fetch_add(1, std::memory_order_relaxed) + 1;
      s.stamp_epoch = e;
      s.stamp_seq = 1;
      return e << kSeqBits;
    }
    const std::uint64_t e = epoch_.load(std::memory_order_relaxed);
    if (e != s.stamp_epoch) {
      s.stamp_epoch = e;
      s.stamp_seq = 1;
    }
    const std::uint64_t stamp = (e << kSeqBits) | s.stamp_seq;
    // Out of sequence numbers within this epoch: the next stamp anywhere starts a new one.
    if (++s.stamp_seq == (std::uint64_t{1} << kSeqBits)) {
      epoch_.fetch_add(1, std::memory_order_relaxed);
    }
    return stamp;
  }

  struct Victim {
    K key;
    Value value;
    std::uint64_t seq = 0;
    bool write = false;
  };

  // A pass for an operation that may reach the disk part: not admitted without one, or once the
  // cache closed.
  DiskUseGate::Use disk_use() { return DiskUseGate::Use(disk_ ? gate_ : nullptr); }

  void close_and_flush(bool wait_for_uses) {
    if (!gate_->shut_once()) return;
    if (!disk_) return;
    if (wait_for_uses) gate_->wait_for_uses();
    std::vector<Victim> dirty;
    for (std::size_t i = 0; i < shard_count_; ++i) {
      Shard& s = shards_[i];
      DiskStore::Garbage garbage;
      {
        std::lock_guard l(s.mu);
        for (Node* n = s.tail; n; n = n->prev) {
          std::string dk = encode_cache_key(*n->key);
          if (n->on_disk && disk_->is_current(dk, n->disk_seq)) continue;
          std::uint64_t seq = disk_->reserve(dk, n->value, garbage);
          n->on_disk = true;
          n->disk_seq = seq;
          dirty.push_back(Victim{*n->key, n->value, seq, true});
        }
      }
      DiskStore::dispose(garbage);
    }
    write_victims(disk_.get(), name_, dirty);
  }

  HybridCache(HybridCacheOptions options, Weigher weigher, std::shared_ptr<DiskStore> disk,
              CacheInstruments instruments)
      : name_(std::move(options.name)),
        weigher_(std::move(weigher)),
        disk_(std::move(disk)),
        instruments_(std::move(instruments)),
        capacity_(options.memory_capacity) {
    std::size_t n = 1;
    while (n < options.shards) n <<= 1;
    shard_count_ = n;
    shard_mask_ = n - 1;
    shards_ = std::make_unique<Shard[]>(n);
    if (instruments_.memory_capacity) instruments_.memory_capacity->set(options.memory_capacity);
  }

  Shard& shard(std::size_t h) { return shards_[(h >> 40) & shard_mask_]; }

  static void count(const std::shared_ptr<Counter>& c) {
    if (c) c->increase(1);
  }

  static void unlink(Shard& s, Node& n) {
    if (n.prev) {
      n.prev->next = n.next;
    } else {
      s.head = n.next;
    }
    if (n.next) {
      n.next->prev = n.prev;
    } else {
      s.tail = n.prev;
    }
    n.prev = n.next = nullptr;
  }

  static void push_head(Shard& s, Node& n) {
    n.prev = nullptr;
    n.next = s.head;
    if (s.head) s.head->prev = &n;
    s.head = &n;
    if (!s.tail) s.tail = &n;
  }

  // Places `n` (unlinked) so the list stays ordered by `placed`, newest at the head. Walks from
  // the end nearer in stamp, which is short for the usual cases (a recent use lands near the
  // head, an old one near the tail).
  static void insert_sorted(Shard& s, Node& n) {
    if (!s.head || n.placed >= s.head->placed) {
      push_head(s, n);
      return;
    }
    if (n.placed - s.tail->placed < s.head->placed - n.placed) {
      Node* p = s.tail;  // the new node goes after the last node at least as new
      while (p->placed < n.placed) p = p->prev;  // the head bounds the walk
      n.prev = p;
      n.next = p->next;
      if (p->next) {
        p->next->prev = &n;
      } else {
        s.tail = &n;
      }
      p->next = &n;
    } else {
      Node* p = s.head;  // the new node goes before the first node no newer than it
      while (p && p->placed > n.placed) p = p->next;
      if (!p) {
        n.prev = s.tail;
        n.next = nullptr;
        s.tail->next = &n;
        s.tail = &n;
        return;
      }
      n.next = p;
      n.prev = p->prev;
      p->prev->next = &n;  // p is not the head: the head is newer than n
      p->prev = &n;
    }
  }

  // Gives an unlinked node its value and places it, unused, at the head of its shard.
  void place_fresh(Shard& s, Node& n, const Value& value, std::uint64_t weight, bool on_disk) {
    n.value = value;
    n.weight = weight;
    n.on_disk = on_disk;
    n.used = false;
    n.placed = next_stamp(s, true);
    push_head(s, n);
    publish_tail(s);
    usage_.fetch_add(weight, std::memory_order_relaxed);
  }

  static void publish_tail(Shard& s) {
    s.tail_stamp.store(s.tail ? s.tail->placed : kEmptyShard, std::memory_order_relaxed);
  }

  Value lookup_memory(const K& key, std::size_t h) {
    Shard& s = shard(h);
    std::lock_guard l(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return nullptr;
    Node& n = it->second;
    n.last_used = next_stamp(s, false);
    n.used = true;
    return n.value;
  }

  // Stores a value too heavy for the memory part: any earlier value of the key leaves memory and
  // disk, and the new one is written to disk here (when `to_disk`: the caller passed the gate).
  void store_beside_memory(const K& key, std::size_t h, const Value& value, bool to_disk) {
    Shard& s = shard(h);
    Value replaced;
    DiskStore::Garbage garbage;
    std::string dk;
    std::optional<std::uint64_t> seq;
    {
      std::lock_guard l(s.mu);
      if (auto it = s.map.find(key); it != s.map.end()) {
        Node& n = it->second;
        replaced = std::move(n.value);
        usage_.fetch_sub(n.weight, std::memory_order_relaxed);
        entries_.fetch_sub(1, std::memory_order_relaxed);
        unlink(s, n);
        publish_tail(s);
        s.map.erase(it);
      }
      if (to_disk) {
        dk = encode_cache_key(key);
        disk_->invalidate(dk, garbage);
        seq = disk_->reserve(dk, value, garbage);
      }
    }
    DiskStore::dispose(garbage);
    replaced.reset();
    publish_memory_gauges();
    if (!seq) return;
    std::string scratch;
    if (auto r = disk_->write(dk, *seq, ValueCodec::encode(*value, scratch)); !r) {
      log_disk_write_failure(name_, r.error());
    }
  }

  // Brings a value read from disk into memory unless a newer insert or a removal came first.
  void promote(const K& key, std::size_t h, const std::string& dk, const Value& value,
               std::uint64_t seq) {
    const std::uint64_t w = weigher_(*value);
    // An entry heavier than the whole memory part would only be evicted again at once.
    if (w > capacity_.load(std::memory_order_relaxed)) return;
    Shard& s = shard(h);
    {
      std::lock_guard l(s.mu);
      if (s.map.contains(key) || !disk_->is_current(dk, seq)) return;
      auto [it, inserted] = s.map.try_emplace(key);
      Node& n = it->second;
      n.key = &it->first;
      n.disk_seq = seq;
      place_fresh(s, n, value, w, /*on_disk=*/true);
      entries_.fetch_add(1, std::memory_order_relaxed);
    }
    evict_and_write(/*to_disk=*/true);
  }

  void set_capacity(std::uint64_t capacity) {
    capacity_.store(capacity, std::memory_order_relaxed);
    if (instruments_.memory_capacity) instruments_.memory_capacity->set(capacity);
  }

  // `to_disk`: the caller holds an admitted pass of the gate; otherwise victims are dropped.
  void evict_and_write(bool to_disk) {
    if (usage_.load(std::memory_order_relaxed) > capacity_.load(std::memory_order_relaxed)) {
      std::vector<Victim> victims;
      evict_over_capacity(victims, to_disk);
      write_victims(disk_.get(), name_, victims);
    }
    publish_memory_gauges();
  }

  // Takes least recently used entries out of memory until the weight fits the capacity; each
  // round either re-ranks a used tail (clearing its mark) or evicts, so the loop ends. Victims
  // bound for disk are reserved there under their shard lock, so a get between here and the
  // write still finds them and a remove cancels them.
  void evict_over_capacity(std::vector<Victim>& out, bool to_disk) {
    std::lock_guard eg(evict_mu_);
    while (usage_.load(std::memory_order_relaxed) > capacity_.load(std::memory_order_relaxed)) {
      std::size_t best = shard_count_;
      std::uint64_t best_stamp = kEmptyShard;
      for (std::size_t i = 0; i < shard_count_; ++i) {
        std::uint64_t st = shards_[i].tail_stamp.load(std::memory_order_relaxed);
        if (st < best_stamp) {
          best_stamp = st;
          best = i;
        }
      }
      if (best == shard_count_) break;
      Shard& s = shards_[best];
      DiskStore::Garbage garbage;
      {
        std::lock_guard l(s.mu);
        Node* n = s.tail;
        if (!n) continue;
        if (n->used) {
          // Used since it was placed: it ranks by its last use now.
          n->used = false;
          n->placed = n->last_used;
          unlink(s, *n);
          insert_sorted(s, *n);
          publish_tail(s);
          continue;
        }
        unlink(s, *n);
        publish_tail(s);
        usage_.fetch_sub(n->weight, std::memory_order_relaxed);
        entries_.fetch_sub(1, std::memory_order_relaxed);
        Victim v{*n->key, std::move(n->value), 0, false};
        if (to_disk) {
          std::string dk = encode_cache_key(v.key);
          if (!(n->on_disk && disk_->is_current(dk, n->disk_seq))) {
            v.seq = disk_->reserve(dk, v.value, garbage);
            v.write = true;
          }
        }
        s.map.erase(v.key);
        out.push_back(std::move(v));
      }
      DiskStore::dispose(garbage);
    }
  }

  static void write_victims(DiskStore* disk, const std::string& name,
                            std::vector<Victim>& victims) {
    std::string scratch;
    for (auto& v : victims) {
      if (!v.write) continue;
      std::string_view bytes = ValueCodec::encode(*v.value, scratch);
      if (auto r = disk->write(encode_cache_key(v.key), v.seq, bytes); !r) {
        log_disk_write_failure(name, r.error());
      }
    }
    victims.clear();
  }

  void publish_memory_gauges() {
    if (instruments_.memory_usage) instruments_.memory_usage->set(memory_usage());
    if (instruments_.memory_entries) instruments_.memory_entries->set(memory_entries());
  }

  const std::string name_;
  const Weigher weigher_;
  const std::shared_ptr<DiskStore> disk_;  // null: memory only
  const CacheInstruments instruments_;
  std::unique_ptr<Shard[]> shards_;
  std::size_t shard_count_ = 1;
  std::size_t shard_mask_ = 0;
  // Written by insertions and evictions only; kept off the line of the fields hits read.
  alignas(64) std::atomic<std::uint64_t> epoch_{1};
  std::atomic<std::uint64_t> capacity_;
  std::atomic<std::uint64_t> usage_{0};
  std::atomic<std::size_t> entries_{0};
  const std::shared_ptr<DiskUseGate> gate_ = std::make_shared<DiskUseGate>();
  // Serialises evictors, so that concurrent inserts do not all evict for the same overshoot.
  std::mutex evict_mu_;
};

}  // namespace tulv::data
