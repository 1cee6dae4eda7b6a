#pragma once

// The inode table and its indexes: `itable` (inode number to record), `ChildIndex` (parent and
// name to a number that stays while the pair stays, whether or not the record is in the table,
// with the times of its record when that was evicted), `OrgIndex`,
// `pending_content` and the inode counter. Reference counts change, and the decision
// to evict is made, under one `itable` entry lock at a time; what an eviction removes is handed
// back to the caller, which releases it after the lock is let go.
//
// Lock rules: an entry lock is held for one synchronous step only; `OrgIndex` takes no lock to
// read. Thread-safety: every member may be called from any thread.

#include <absl/container/flat_hash_map.h>
#include <absl/container/node_hash_map.h>
#include <absl/hash/hash.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "inode/inode_record.h"
#include "inode/kept_times.h"
#include "inode/org_index.h"
#include "util/concurrent_map.h"

namespace tulv::inode {

struct ChildKey {
  Ino parent = 0;
  std::string name;
  friend bool operator==(const ChildKey&, const ChildKey&) = default;
};

// A pair looked up without copying its name.
struct ChildKeyView {
  Ino parent = 0;
  std::string_view name;
};

struct ChildKeyHash {
  using is_transparent = void;
  std::size_t operator()(const ChildKeyView& k) const noexcept {
    // A string_view hashes as the string of the same bytes.
    return std::hash<std::string_view>{}(k.name) ^ (k.parent * 0x9E3779B97F4A7C15ull);
  }
  std::size_t operator()(const ChildKey& k) const noexcept {
    return (*this)(ChildKeyView{k.parent, k.name});
  }
};

struct ChildKeyEq {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return a.parent == b.parent && std::string_view(a.name) == std::string_view(b.name);
  }
};

// The times a pair keeps (see `ChildEntry`), boxed: a pair whose record is loaded, or a name only
// listed, keeps none and pays one pointer. Copying the box copies the times.
class KeptTimesBox {
 public:
  KeptTimesBox() = default;
  explicit KeptTimesBox(KeptTimes kept) : kept_(std::make_unique<KeptTimes>(std::move(kept))) {}
  KeptTimesBox(const KeptTimesBox& other)
      : kept_(other.kept_ ? std::make_unique<KeptTimes>(*other.kept_) : nullptr) {}
  KeptTimesBox& operator=(const KeptTimesBox& other) {
    if (this != &other) kept_ = KeptTimesBox(other).kept_;
    return *this;
  }
  KeptTimesBox(KeptTimesBox&&) noexcept = default;
  KeptTimesBox& operator=(KeptTimesBox&&) noexcept = default;

  explicit operator bool() const { return kept_ != nullptr; }
  // A copy of the times, if any.
  std::optional<KeptTimes> copy() const {
    return kept_ ? std::optional<KeptTimes>(*kept_) : std::nullopt;
  }

 private:
  std::unique_ptr<KeptTimes> kept_;
};

// What a pair holds: its number, and the times its record showed when it last left `itable`
// (see `KeptTimes`), kept in the pair's own entry so that they live exactly as long as the pair
// and a look at a name finds both in one probe. A pair reads as its number.
struct ChildEntry {
  Ino ino = 0;
  KeptTimesBox kept;

  operator Ino() const { return ino; }  // NOLINT: a pair reads as its number
};

// A pair's number and a copy of its kept times, read in one look.
struct KnownChild {
  Ino ino = 0;
  std::optional<KeptTimes> kept;
};

// Flat: a walk looks a name up per entry, and at 10^5 names and more the hop from a bucket to a
// node costs a cache miss per look. Nothing keeps an entry's address past its lock.
using ChildIndex =
    util::ConcurrentMap<ChildKey, ChildEntry, ChildKeyHash, ChildKeyEq, absl::flat_hash_map>;

// Node-based: a held reference counts in its record's place (`Referenced::count`), which must not
// move while the table grows. Its slots are flat, so a look costs one hop to the record where a
// chained table costs two, and the hash mixes the numbers, which are handed out in order.
using Itable =
    util::ConcurrentMap<Ino, InodeRecord, absl::Hash<Ino>, std::equal_to<Ino>, absl::node_hash_map>;

// What one release did.
enum class ReleaseOutcome {
  Absent,       // no record: nothing to decrement
  Underflow,    // the count was already 0; left alone
  Decremented,  // counted down and kept (also exempt inodes reaching 0)
  Evicted,      // counted down to 0 and removed
};

class TulvLL;

// A reference added to a present record: its attributes, and where its count lives (which stays
// in place while that reference is held; see `InodeRef`).
struct Referenced {
  InodeAttr attr;
  const RefCount* count = nullptr;
};

class InodeTable {
 public:
  // The file system whose table this is: references outlive it in the table they share, and
  // release through it while it is there.
  void set_owner(std::weak_ptr<TulvLL> owner) { owner_ = std::move(owner); }
  const std::weak_ptr<TulvLL>& owner() const { return owner_; }

  // A number from the counter: its value before the increment. The first is 1.
  Ino next_ino() { return counter_.fetch_add(1, std::memory_order_relaxed); }
  // The number the next allocation will take.
  Ino peek_counter() const { return counter_.load(std::memory_order_relaxed); }

  // Inserts a record whose number must be free; false when it was taken.
  bool insert_new(InodeRecord record);
  std::optional<InodeRecord> get(Ino ino) const { return itable_.get(ino); }
  std::optional<InodeAttr> attr(Ino ino) const;
  bool contains(Ino ino) const { return itable_.contains(ino); }

  // Inserts `record` when its number is vacant, else leaves the record in place untouched. When
  // `take_ref`, adds one reference to whichever record is in place, in the same locked step, so
  // that it cannot be evicted between publication and reference. Returns that record's
  // attributes.
  InodeAttr publish(InodeRecord record, bool take_ref);

  // Adds one reference when the record is present; whether it did. Under the entry's shared
  // lock (see `RefCount`).
  bool add_ref(Ino ino);
  // The same, returning a copy of the record's attributes: what `publish` with `take_ref` gives
  // for an occupied entry, for callers that skip building a record nobody would keep.
  std::optional<Referenced> ref_if_present(Ino ino);
  // Takes one reference away, under the shared lock while others remain. An inode that is not
  // `exempt` is removed at 0, in the same exclusively locked step as the last decrement; its
  // record goes to `*evicted` for the caller to release. Its times are kept (`keep_times`)
  // before it leaves, so that no lookup in between builds it anew without them.
  ReleaseOutcome release(Ino ino, bool exempt, std::optional<InodeRecord>* evicted);

  // Removes the record when no reference is held (handed back), else marks it detached.
  std::optional<InodeRecord> remove_or_detach(Ino ino);

  // The number of `name` in `parent`, allocated from the counter when the pair is new. Two
  // callers racing on a new pair get one number.
  Ino child_ino(Ino parent, std::string_view name);
  std::optional<Ino> known_child(Ino parent, std::string_view name) const;
  // The numbers known on the way from `repo`'s root down `path` (repository-relative), root
  // first, each with its name (the repository's for the root; views into `repo` and `path`),
  // ending where a name has no number yet. By number, not by record: directories stay numbered
  // below one whose record was evicted.
  std::vector<std::pair<Ino, std::string_view>> known_chain(std::string_view org,
                                                            std::string_view repo,
                                                            std::string_view path) const;
  // `known_child` for a caller that must never wait: none when the pair is absent or its entry
  // lock is held exclusively now.
  std::optional<Ino> try_known_child(Ino parent, std::string_view name) const;
  // The pair's number with the times kept for it, in one look for a caller that must never wait:
  // none when the pair is absent or its entry lock is held exclusively now. A caller that then
  // finds the number's record absent may use the times only if `times_kept` did not move since
  // before this call: a record that left in between kept newer ones.
  std::optional<KnownChild> try_known_child_with_times(Ino parent, std::string_view name) const;
  // Counts the times kept so far; it moves before a record whose times were kept leaves `itable`.
  std::uint64_t times_kept() const { return times_kept_.load(std::memory_order_seq_cst); }
  // Counts the removals of pairs (moves away included) that began so far, when none is under way
  // now; none while one is. A caller that read the same count before and after a look at some
  // pairs saw each of them as it stands until the count next changes.
  std::optional<std::uint64_t> settled_pair_removals() const {
    const std::uint64_t begun = pair_removals_begun_.load(std::memory_order_seq_cst);
    if (pair_removals_ended_.load(std::memory_order_seq_cst) != begun) return std::nullopt;
    return begun;
  }
  std::uint64_t pair_removals_begun() const {
    return pair_removals_begun_.load(std::memory_order_seq_cst);
  }
  // Moves a pair's number to a new pair; a new pair already present keeps its own number.
  void rekey_child(Ino old_parent, std::string_view old_name, Ino new_parent,
                   std::string_view new_name);
  // Removes a pair; its number, when it was present.
  std::optional<Ino> remove_child(Ino parent, std::string_view name);
  // Removes the pair when it still names `ino`; whether it did.
  bool remove_child_if(Ino parent, std::string_view name, Ino ino);
  // Gives the pair a new number when it still names `ino`, for a name whose record under `ino`
  // must not be found again, and moves the times kept for `ino` to the new number: the entry
  // itself did not change. Whether it did.
  bool renumber_child_if(Ino parent, std::string_view name, Ino ino);

  // Keeps the times of a record that left `itable` while its name still has its number.
  void keep_times(const InodeRecord& record);
  // The times kept for `ino` while the pair (`parent`, `name`) names it.
  std::optional<KeptTimes> kept_times(Ino parent, std::string_view name, Ino ino) const;
  // The same found by number alone, and how many pairs keep times: each looks at every pair, for
  // checks.
  std::optional<KeptTimes> kept_times(Ino ino) const;
  std::size_t kept_count() const;

  Itable& itable() { return itable_; }
  const Itable& itable() const { return itable_; }
  ChildIndex& children() { return children_; }
  OrgIndex& orgs() { return orgs_; }
  const OrgIndex& orgs() const { return orgs_; }
  // Bytes this instance supplied for an inode that the service may not serve yet.
  util::ConcurrentMap<Ino, std::string>& pending_content() { return pending_; }

 private:
  // Keeps `kept` for `ino` in the pair (`parent`, `name`) while it names it.
  void keep(Ino parent, std::string_view name, Ino ino, KeptTimes kept);

  std::weak_ptr<TulvLL> owner_;  // set once, before the table is shared
  std::atomic<Ino> counter_{1};
  Itable itable_{64};
  ChildIndex children_{64};
  // See `times_kept`.
  std::atomic<std::uint64_t> times_kept_{0};
  OrgIndex orgs_;
  // Bracket every removal of a `ChildIndex` pair (see `settled_pair_removals`).
  std::atomic<std::uint64_t> pair_removals_begun_{0};
  std::atomic<std::uint64_t> pair_removals_ended_{0};
  util::ConcurrentMap<Ino, std::string> pending_;
};

}  // namespace tulv::inode
