#pragma once

// A small in-memory key-value cache whose entries are fresh for a fixed time to live, measured
// on the monotonic clock, so wall-clock changes neither expire nor revive entries. Used for
// the organisations' repository lists. Entries are never evicted: an expired entry stays until
// a later insert of its key replaces it.
//
// Thread-safety: all operations may run from any thread; keys are spread over lock shards.
// No lock is held while a loader runs, and a replaced value is released after the lock, so a
// value's destructor never runs under it. Two callers that miss together both load; the later
// insert wins.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "util/clock.h"

namespace tulv::data {

template <class K, class V, class Hash = std::hash<K>>
class KvCache {
 public:
  explicit KvCache(std::chrono::nanoseconds ttl,
                   std::shared_ptr<util::Clock> clock = util::Clock::real())
      : ttl_(ttl), clock_(std::move(clock)) {}

  // The value if it was inserted less than the time to live ago; an entry exactly as old as
  // the time to live is expired.
  std::optional<V> get(const K& key) const {
    const auto now = clock_->now();
    const Shard& s = shard(key);
    std::lock_guard g(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    // An insertion instant later than now (another thread's clock read raced ours) is age 0.
    auto age = now > it->second.inserted ? now - it->second.inserted
                                         : util::Clock::MonoTime::duration::zero();
    if (age >= ttl_) return std::nullopt;
    return it->second.value;
  }

  // The value and the instant it stops being fresh, if it is fresh now.
  std::optional<std::pair<V, util::Clock::MonoTime>> get_with_expiry(const K& key) const {
    const auto now = clock_->now();
    const Shard& s = shard(key);
    std::lock_guard g(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    const auto expiry = it->second.inserted + ttl_;
    if (now >= expiry) return std::nullopt;
    return std::pair(it->second.value, expiry);
  }

  // Counts the insertions so far: while it stays the same, no value was replaced.
  std::uint64_t insertions() const { return insertions_.load(std::memory_order_acquire); }
  util::Clock::MonoTime now() const { return clock_->now(); }

  // Stores the value stamped with the current instant, replacing any earlier one.
  void insert(K key, V value) {
    const auto now = clock_->now();
    Shard& s = shard(key);
    std::optional<V> replaced;
    std::lock_guard g(s.mu);
    insertions_.fetch_add(1, std::memory_order_acq_rel);
    if (auto it = s.map.find(key); it != s.map.end()) {
      replaced.emplace(std::exchange(it->second.value, std::move(value)));
      it->second.inserted = now;
    } else {
      s.map.emplace(std::move(key), Entry{std::move(value), now});
    }
    // `replaced` is declared before the guard, so it is released after the lock.
  }

  // The fresh value, or the result of `loader()` (a `std::expected<V, E>`), which is stored
  // when it is a value and returned unchanged when it is an error.
  template <class Loader>
  auto get_or_load(const K& key, Loader&& loader) -> std::invoke_result_t<Loader> {
    if (auto v = get(key)) return std::move(*v);
    auto loaded = std::forward<Loader>(loader)();
    if (loaded) insert(key, *loaded);
    return loaded;
  }

  std::chrono::nanoseconds ttl() const { return ttl_; }

 private:
  struct Entry {
    V value{};
    util::Clock::MonoTime inserted{};
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<K, Entry, Hash> map;  // guarded by mu
  };
  static constexpr std::size_t kShards = 16;

  Shard& shard(const K& key) { return shards_[Hash{}(key) % kShards]; }
  const Shard& shard(const K& key) const { return shards_[Hash{}(key) % kShards]; }

  const std::chrono::nanoseconds ttl_;
  const std::shared_ptr<util::Clock> clock_;
  std::atomic<std::uint64_t> insertions_{0};
  std::array<Shard, kShards> shards_;
};

}  // namespace tulv::data
