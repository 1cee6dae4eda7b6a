#pragma once

// A hash map shared between threads: N shards, each a hash table behind its own
// `std::shared_mutex`, so operations on different keys rarely contend.
//
// The shard's table is `Table<K, V, Hash, Eq>`: `std::unordered_map` by default, or any table
// with its interface (`find`, `try_emplace`, `emplace`, node `extract`, erasure that leaves the
// other iterators valid). Where a value lives matters to callers that keep its address past the
// lock (a pointer taken inside `with`): a node-based table (`std::unordered_map`,
// `absl::node_hash_map`) keeps each value in place until it is removed; a flat table
// (`absl::flat_hash_map`) moves values whenever it grows, so none may be kept. A flat table
// spends no allocation and no pointer hop per entry, which a lookup-heavy map with small values
// gains from.
//
// The rule this API is built around: no shard lock is held while code that may call back into
// the map runs. Releasing the last reference to a value can run arbitrary code (an inode's
// release, a hook), so every operation that removes or replaces a value hands the value back to
// the caller, or destroys it after unlocking. Values meant to be acted on are taken out first:
// `get` returns a copy (store `std::shared_ptr`s for large values), `take` removes and returns.
//
// The closures of `with`, `try_with`, `update`, `upsert`, `get_or_insert_with`, `take_if` and
// `retain` run under a shard lock: they must be short, must not call into this map (a deadlock) and
// must not do I/O or release references whose release may do either. Closures of `for_each` run
// with no lock.
//
// Thread-safety: every member may be called from any thread. Iteration (`snapshot`, `for_each`,
// `keys`) copies one shard at a time: it sees each shard at one moment, not the whole map.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tulv::util {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>,
          template <class...> class Table = std::unordered_map>
class ConcurrentMap {
  static constexpr bool Transparent = requires {
    typename Hash::is_transparent;
    typename Eq::is_transparent;
  };

 public:
  explicit ConcurrentMap(std::size_t shard_count = 32)
      : shard_bits_(std::bit_width(std::bit_ceil(std::max<std::size_t>(1, shard_count))) - 1),
        shards_(std::make_unique<Shard[]>(std::size_t{1} << shard_bits_)) {}
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  // A copy of the value at `key`.
  std::optional<V> get(const K& key) const {
    const Shard& s = shard_for(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  // The same by a key of another type that both `Hash` and `Eq` take (both declare
  // `is_transparent`), so that a caller holding a view of a key builds no `K` to look it up.
  // `Hash` must give such a key the hash of the `K` it equals.
  template <class Q>
  requires(!std::is_same_v<Q, K> && Transparent) std::optional<V> get(const Q& key)
  const {
    const Shard& s = shard_for(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  bool contains(const K& key) const {
    const Shard& s = shard_for(key);
    std::shared_lock lock(s.mu);
    return s.map.contains(key);
  }

  // Runs `f(const V&)` under the shard's shared lock. Returns f's result, or nullopt when the key
  // is absent (for a void `f`: whether it ran). The key may be of another type that both `Hash`
  // and `Eq` take (see `get`).
  template <class F>
  auto with(const K& key, F&& f) const {
    return with_at(key, f);
  }
  template <class Q, class F>
  requires(!std::is_same_v<Q, K> && Transparent) auto with(const Q& key, F&& f) const {
    return with_at(key, f);
  }

  // As `with`, for a caller that must never wait: nullopt when another thread holds the shard's
  // lock exclusively now; else `f`'s result, or an empty inner optional when the key is absent.
  // The key may be of another type that both `Hash` and `Eq` take (see `get`).
  template <class Q = K, class F>
  requires(std::is_same_v<Q, K> || Transparent) auto try_with(const Q& key, F&& f) const
      -> std::optional<std::optional<std::invoke_result_t<F&, const V&>>> {
    using R = std::invoke_result_t<F&, const V&>;
    const Shard& s = shard_for(key);
    std::shared_lock lock(s.mu, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::optional<R>();
    return std::optional<R>(f(std::as_const(it->second)));
  }

  // As `insert_or_assign`, for a caller that must never wait: false, and nothing stored, when
  // another thread holds the shard's lock now. The replaced value is destroyed after unlocking.
  bool try_insert_or_assign(K key, V value) {
    Shard& s = shard_for(key);
    std::optional<V> old;
    {
      std::unique_lock lock(s.mu, std::try_to_lock);
      if (!lock.owns_lock()) return false;
      auto [it, inserted] = s.map.try_emplace(std::move(key), std::move(value));
      if (!inserted) {
        old.emplace(std::move(it->second));
        it->second = std::move(value);
      }
    }
    return true;
  }

  // Inserts `value` unless `key` is present. Returns a copy of the value now at `key` and
  // whether this call inserted it. An unused `value` is destroyed after the lock is released.
  std::pair<V, bool> insert_if_absent(K key, V value) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mu);
    auto [it, inserted] = s.map.try_emplace(std::move(key), std::move(value));
    return {it->second, inserted};
  }

  // As `insert_if_absent`, building the value with `make()` (under the lock) only when absent.
  template <class F>
  std::pair<V, bool> get_or_insert_with(const K& key, F&& make) {
    Shard& s = shard_for(key);
    {
      std::shared_lock lock(s.mu);
      auto it = s.map.find(key);
      if (it != s.map.end()) return {it->second, false};
    }
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it != s.map.end()) return {it->second, false};
    it = s.map.emplace(key, make()).first;
    return {it->second, true};
  }

  // Sets `key` to `value`; returns the value it replaced, for the caller to release.
  std::optional<V> insert_or_assign(K key, V value) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mu);
    auto [it, inserted] = s.map.try_emplace(std::move(key), std::move(value));
    if (inserted) return std::nullopt;
    // `value` was not moved from: try_emplace leaves its arguments alone when the key exists.
    std::optional<V> old(std::move(it->second));
    it->second = std::move(value);
    return old;
  }

  // Runs `f(V&)` under the shard's exclusive lock. Returns f's result, or nullopt when the key
  // is absent (for a void `f`: whether it ran). The key may be of another type that both `Hash`
  // and `Eq` take (see `get`).
  template <class F>
  auto update(const K& key, F&& f) {
    return update_at(key, f);
  }
  template <class Q, class F>
  requires(!std::is_same_v<Q, K> && Transparent) auto update(const Q& key, F&& f) {
    return update_at(key, f);
  }

  // Runs `f(V&)` under the shard's exclusive lock on the value at `key`, first inserting
  // `make()` when the key is absent; both steps happen under one lock hold. Returns f's result.
  template <class Make, class F>
  decltype(auto) upsert(const K& key, Make&& make, F&& f) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) it = s.map.emplace(key, make()).first;
    return f(it->second);
  }

  // Removes `key` and hands its value to the caller.
  std::optional<V> take(const K& key) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mu);
    auto node = s.map.extract(key);
    if (node.empty()) return std::nullopt;
    return std::optional<V>(std::move(node.mapped()));
  }

  // Removes `key` only if `pred(const V&)` holds, and hands its value to the caller.
  template <class P>
  std::optional<V> take_if(const K& key, P&& pred) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end() || !pred(std::as_const(it->second))) return std::nullopt;
    auto node = s.map.extract(it);
    return std::optional<V>(std::move(node.mapped()));
  }

  // Keeps the entries for which `keep(const K&, const V&)` holds and removes the others, whose
  // values are destroyed after each shard's lock is released. Returns how many it removed.
  template <class P>
  std::size_t retain(P&& keep) {
    std::size_t removed = 0;
    for (std::size_t i = 0; i < shard_count(); ++i) {
      std::vector<typename Map::node_type> doomed;
      {
        std::unique_lock lock(shards_[i].mu);
        auto& map = shards_[i].map;
        for (auto it = map.begin(); it != map.end();) {
          if (keep(std::as_const(it->first), std::as_const(it->second))) {
            ++it;
          } else {
            // Taken before the extraction, which leaves every other iterator valid (no table
            // rehashes on removal).
            auto next = std::next(it);
            doomed.push_back(map.extract(it));
            it = next;
          }
        }
      }
      removed += doomed.size();
    }
    return removed;
  }

  // Copies of every entry, shard by shard.
  std::vector<std::pair<K, V>> snapshot() const {
    std::vector<std::pair<K, V>> out;
    for (std::size_t i = 0; i < shard_count(); ++i) {
      std::shared_lock lock(shards_[i].mu);
      out.insert(out.end(), shards_[i].map.begin(), shards_[i].map.end());
    }
    return out;
  }

  // Calls `f(const K&, const V&)` on a snapshot, with no lock held: `f` may use the map.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [k, v] : snapshot()) f(k, v);
  }

  std::vector<K> keys() const {
    std::vector<K> out;
    for (std::size_t i = 0; i < shard_count(); ++i) {
      std::shared_lock lock(shards_[i].mu);
      for (const auto& [k, v] : shards_[i].map) out.push_back(k);
    }
    return out;
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < shard_count(); ++i) {
      std::shared_lock lock(shards_[i].mu);
      n += shards_[i].map.size();
    }
    return n;
  }
  bool empty() const { return size() == 0; }

  // Removes everything; values are destroyed after each shard's lock is released.
  void clear() {
    for (std::size_t i = 0; i < shard_count(); ++i) {
      Map doomed;
      {
        std::unique_lock lock(shards_[i].mu);
        doomed.swap(shards_[i].map);
      }
    }
  }

  std::size_t shard_count() const { return std::size_t{1} << shard_bits_; }

 private:
  // The bodies of `with` and `update`, for a key of either type.
  template <class Q, class F>
  auto with_at(const Q& key, F& f) const {
    using R = std::invoke_result_t<F&, const V&>;
    const Shard& s = shard_for(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if constexpr (std::is_void_v<R>) {
      if (it == s.map.end()) return false;
      f(std::as_const(it->second));
      return true;
    } else {
      if (it == s.map.end()) return std::optional<R>();
      return std::optional<R>(f(std::as_const(it->second)));
    }
  }
  template <class Q, class F>
  auto update_at(const Q& key, F& f) {
    using R = std::invoke_result_t<F&, V&>;
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if constexpr (std::is_void_v<R>) {
      if (it == s.map.end()) return false;
      f(it->second);
      return true;
    } else {
      if (it == s.map.end()) return std::optional<R>();
      return std::optional<R>(f(it->second));
    }
  }
  using Map = Table<K, V, Hash, Eq>;

  // One cache line each, so shards locked by different cores do not share a line.
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    Map map;  // guarded by mu
  };

  template <class Q>
  std::size_t shard_index(const Q& key) const {
    if (shard_bits_ == 0) return 0;
    // Fibonacci hashing on the top bits: the map's buckets use the low bits of the same hash,
    // and std::hash of integers is the identity.
    const std::uint64_t h = static_cast<std::uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> (64 - shard_bits_));
  }
  template <class Q>
  Shard& shard_for(const Q& key) {
    return shards_[shard_index(key)];
  }
  template <class Q>
  const Shard& shard_for(const Q& key) const {
    return shards_[shard_index(key)];
  }

  const unsigned shard_bits_;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace tulv::util
