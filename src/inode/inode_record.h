#pragma once

// What the inode table holds for one inode: its attributes (`InodeAttr`, what `lookup` and
// `getattr` hand out), its name in its parent, what lies behind it (`InodeBacking`), its count
// of live references and its flags. Plain values: copying a record copies ids and lists and
// takes one more share of an ephemeral node; nothing is fetched.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/ids.h"
#include "data/cache/tree_listing.h"
#include "storage/ephemeral_node.h"
#include "storage/inode_kind.h"

namespace tulv::inode {

using Ino = std::uint64_t;
using storage::InodeKind;
using WallTime = std::chrono::system_clock::time_point;

// The file-system root; organisation directories follow it in configuration order.
inline constexpr Ino kRootIno = 1;

// The log target of the inode operations.
inline constexpr const char* kLlTarget = "tulvfs_core::tulv_ll";

// What the service holds for a repository entry.
struct VcsEntry {
  struct Tree {
    client::Oid oid;
    friend bool operator==(const Tree&, const Tree&) = default;
  };
  struct Blob {
    client::Oid oid;
    // The size its tree entry gave, which bounds its fetch; none where the entry was made
    // without a listing. The id names the bytes, so equal ids are equal blobs whatever this holds.
    std::optional<std::uint64_t> size = std::nullopt;
    friend bool operator==(const Blob& a, const Blob& b) { return a.oid == b.oid; }
  };
  struct Conflict {
    std::vector<client::Oid> adds;
    std::vector<client::Oid> removes;
    friend bool operator==(const Conflict&, const Conflict&) = default;
  };

  std::variant<Tree, Blob, Conflict> value;

  const Tree* tree() const { return std::get_if<Tree>(&value); }
  const Blob* blob() const { return std::get_if<Blob>(&value); }
  const Conflict* conflict() const { return std::get_if<Conflict>(&value); }

  // The target of a tree-listing entry.
  static VcsEntry from_listing(const data::TreeListingEntry& entry);

  friend bool operator==(const VcsEntry&, const VcsEntry&) = default;
};

struct InodeBacking {
  // An entry listed from the service.
  struct Vcs {
    VcsEntry entry;
    friend bool operator==(const Vcs&, const Vcs&) = default;
  };
  // A service entry under an ignored path; `local`, once set, replaces the service content.
  struct IgnoredVcs {
    VcsEntry entry;
    storage::EphemeralNodePtr local;
    friend bool operator==(const IgnoredVcs&, const IgnoredVcs&) = default;
  };
  // No service object: the root, organisation directories, entries made here and not (yet) on
  // the service.
  struct Local {
    friend bool operator==(const Local&, const Local&) = default;
  };
  // An entry under an ignored path that only the ephemeral store holds.
  struct Ephemeral {
    storage::EphemeralNodePtr node;
    friend bool operator==(const Ephemeral&, const Ephemeral&) = default;
  };

  std::variant<Vcs, IgnoredVcs, Local, Ephemeral> value = Local{};

  // The service entry of `Vcs` and `IgnoredVcs`, else null.
  const VcsEntry* vcs_entry() const;
  const Ephemeral* ephemeral() const { return std::get_if<Ephemeral>(&value); }
  bool is_local() const { return std::holds_alternative<Local>(value); }

  friend bool operator==(const InodeBacking&, const InodeBacking&) = default;
};

// The backing of a directory the service holds as `tree`.
InodeBacking tree_backing(const client::Oid& tree);

struct InodeAttr {
  std::optional<Ino> parent;  // none only for the root
  WallTime crtime;
  WallTime mtime;
  Ino ino = 0;
  std::uint64_t size = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint16_t perm = 0;  // permission bits only, no file-type bits
  InodeKind itype = InodeKind::File;

  friend bool operator==(const InodeAttr&, const InodeAttr&) = default;
};

// A record's count of live counted `InodeRef`s. Warm lookups take references under the table
// entry's shared lock, so that they do not queue behind each other, and a release that leaves
// another reference counts down with no lock at all (the count it holds keeps the record in
// place): the count goes up, and down while more than one remain, atomically. The last
// reference's release and every decision on a count of zero or one (eviction, detach) run under
// the entry's exclusive lock, which no adder overlaps and which no lock-free release can take
// below one, so those decisions see a count that cannot move under them.
class RefCount {
 public:
  enum class Drop { Dropped, Last, None };

  RefCount() = default;
  RefCount(std::uint64_t n) : n_(n) {}  // NOLINT: a count reads as its number
  RefCount(const RefCount& other) : n_(other.load()) {}
  RefCount& operator=(const RefCount& other) {
    n_.store(other.load(), std::memory_order_relaxed);
    return *this;
  }
  RefCount& operator=(std::uint64_t n) {
    n_.store(n, std::memory_order_relaxed);
    return *this;
  }
  operator std::uint64_t() const { return load(); }  // NOLINT: a count reads as its number
  // Acquire, and release below: whoever sees a lock-free release's count, and may then destroy
  // the record, does so after that release's last touch of it.
  std::uint64_t load() const { return n_.load(std::memory_order_acquire); }

  // Under the entry's exclusive lock.
  RefCount& operator++() {
    n_.fetch_add(1, std::memory_order_relaxed);
    return *this;
  }
  RefCount& operator--() {
    n_.fetch_sub(1, std::memory_order_relaxed);
    return *this;
  }

  // Under the entry's shared lock.
  void add() const { n_.fetch_add(1, std::memory_order_relaxed); }
  // Takes one reference away unless it is the last one (`Last`) or there is none (`None`). Under
  // any entry lock, or none by a holder of a counted reference.
  Drop drop_unless_last() const { return drop_above(1); }
  // Takes one reference away unless there is none.
  Drop drop_any() const { return drop_above(0); }

 private:
  Drop drop_above(std::uint64_t floor) const {
    std::uint64_t n = load();
    while (n > floor) {
      if (n_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
        return Drop::Dropped;
      }
    }
    return n == 0 ? Drop::None : Drop::Last;
  }

  mutable std::atomic<std::uint64_t> n_{0};
};

// A name of a directory's held listing that a lookup resolved to a loaded record: its number,
// and what a lookup of it needs from its listing entry, so that the next lookup of the name reads
// its number with the directory's record and neither asks the name index nor the listing.
struct NotedName {
  std::string name;
  Ino ino = 0;
  // The pair removals settled before the number was read (`InodeTable::settled_pair_removals`):
  // the number is the name's for as long as that count stays.
  std::uint64_t removals = 0;
  // The entry is a file's, whose lookup asks for conflicts while any are known.
  bool blob = false;
};

// What `HeldListing::find_name` found.
struct NamedChild {
  Ino ino = 0;
  bool blob = false;
  // Every condition held, the recency epoch too: the lookup may skip the listing.
  bool usable = false;
};

// A directory's listing as the "trees" cache last handed it to a lookup here, so that a warm
// lookup reads it with the directory's record instead of asking the cache again. It is held
// weakly: the cache alone keeps it, so it counts against the cache's budget and goes when the
// cache evicts it (and no reader still holds it). Its use still ranks it in the cache's recency:
// `touched` is the cache's recency epoch when a lookup last took it from the cache (which stamps
// it), and a lookup that finds the epoch moved since takes it from the cache again. So a listing
// read here is ranked at the cache's epoch grain (the grain at which it ranks entries of
// different shards anyway), never older than its last use's epoch.
//
// Beside it, a few of its names with their numbers (`NotedName`, one slot for each hash class,
// the last noted one kept): a lookup of such a name reads them under the same conditions as the
// listing (same tree, same epoch, the listing still in the cache), so it ranks the listing and
// sees the cache's budget exactly as a lookup that read the listing. A copy starts without them.
class HeldListing {
 public:
  static constexpr std::size_t kNames = 8;

  HeldListing() = default;
  HeldListing(const HeldListing& other)
      : listing_(other.listing_),
        tree_(other.tree_),
        touched_(other.touched_.load(std::memory_order_relaxed)) {}
  HeldListing& operator=(const HeldListing& other) {
    listing_ = other.listing_;
    tree_ = other.tree_;
    touched_.store(other.touched_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    names_.reset();
    return *this;
  }

  // The listing of `tree` when held, the cache may still hold it, and the cache's recency epoch
  // is still `epoch`; null otherwise. Safe under the record's shared lock.
  std::shared_ptr<const data::TreeListing> take(const client::Oid& tree,
                                                std::uint64_t epoch) const {
    if (touched_.load(std::memory_order_relaxed) != epoch || tree_ != tree) return nullptr;
    return listing_.lock();
  }
  // Holds `listing` of `tree`, taken from the cache at its recency epoch `epoch`. Under the
  // record's exclusive lock. Another tree's names go.
  void hold(const std::shared_ptr<const data::TreeListing>& listing, const client::Oid& tree,
            std::uint64_t epoch) {
    if (tree_ != tree) names_.reset();
    listing_ = listing;
    tree_ = tree;
    touched_.store(epoch, std::memory_order_relaxed);
  }

  // The noted number of `name` (hashed as `hash`) in `tree` while no pair removal began since it
  // was read (`removals` is the settled count now); `usable` when `take` would also give the
  // listing now. Safe under the record's shared lock.
  std::optional<NamedChild> find_name(const client::Oid& tree, std::uint64_t epoch,
                                      std::optional<std::uint64_t> removals, std::string_view name,
                                      std::size_t hash) const {
    if (!names_ || !removals || tree_ != tree) return std::nullopt;
    const NotedName& n = (*names_)[hash % kNames];
    if (n.ino == 0 || n.removals != *removals || n.name != name) return std::nullopt;
    const bool usable = touched_.load(std::memory_order_relaxed) == epoch && !listing_.expired();
    return NamedChild{n.ino, n.blob, usable};
  }
  // Notes `name` (hashed as `hash`) of `tree` in its slot, when `tree` is the one held; the
  // slot's previous name is handed back in `name`. Under the record's exclusive lock.
  void note_name(const client::Oid& tree, NotedName& name, std::size_t hash) {
    if (tree_ != tree) return;
    if (!names_) names_ = std::make_unique<std::array<NotedName, kNames>>();
    std::swap((*names_)[hash % kNames], name);
  }

 private:
  std::weak_ptr<const data::TreeListing> listing_;
  client::Oid tree_;
  mutable std::atomic<std::uint64_t> touched_{0};
  std::unique_ptr<std::array<NotedName, kNames>> names_;
};

// A record's `HeldListing`, made at its first hold, so that a file's record grows by one pointer
// only. Copying a record copies the held listing.
class HeldListingBox {
 public:
  HeldListingBox() = default;
  HeldListingBox(const HeldListingBox& other) : held_(copy(other)) {}
  HeldListingBox& operator=(const HeldListingBox& other) {
    if (this != &other) held_ = copy(other);
    return *this;
  }
  HeldListingBox(HeldListingBox&&) noexcept = default;
  HeldListingBox& operator=(HeldListingBox&&) noexcept = default;

  // See `HeldListing::take`.
  std::shared_ptr<const data::TreeListing> take(const client::Oid& tree,
                                                std::uint64_t epoch) const {
    return held_ ? held_->take(tree, epoch) : nullptr;
  }
  // See `HeldListing::hold`.
  void hold(const std::shared_ptr<const data::TreeListing>& listing, const client::Oid& tree,
            std::uint64_t epoch) {
    if (!held_) held_ = std::make_unique<HeldListing>();
    held_->hold(listing, tree, epoch);
  }
  // See `HeldListing::find_name`.
  std::optional<NamedChild> find_name(const client::Oid& tree, std::uint64_t epoch,
                                      std::optional<std::uint64_t> removals, std::string_view name,
                                      std::size_t hash) const {
    return held_ ? held_->find_name(tree, epoch, removals, name, hash) : std::nullopt;
  }
  // See `HeldListing::note_name`; nothing is noted while no listing is held.
  void note_name(const client::Oid& tree, NotedName& name, std::size_t hash) {
    if (held_) held_->note_name(tree, name, hash);
  }

 private:
  static std::unique_ptr<HeldListing> copy(const HeldListingBox& other) {
    return other.held_ ? std::make_unique<HeldListing>(*other.held_) : nullptr;
  }

  std::unique_ptr<HeldListing> held_;
};

struct InodeRecord {
  InodeAttr attr;
  std::string name;  // empty for the root
  InodeBacking backing;
  RefCount refcount;  // live counted `InodeRef`s
  bool read_only = false;
  // The name left its directory while references were held; never cleared.
  bool detached = false;
  // Unflushed content of this detached file went with a reset of its repository: no later
  // flush may report it sent.
  bool content_dropped = false;
  // For a file whose content is kept for the write-back: the blobs of its upload's tries whose
  // answers were lost (newest last, a few at most), cleared once an upload is answered. A try
  // that landed left its blob at the service, and the kept content went on from it.
  std::vector<client::Oid> lost_tries;
  // For a directory: the number of the root its tree id comes from (see `WrittenTree`; 0: not
  // known), so that an older root's ids, applied late, never replace a newer one's. A directory
  // loaded from its parent's listing takes the parent's.
  std::uint64_t tree_seq = 0;
  // For a directory the service holds: its listing, read with the record (see `HeldListing`).
  HeldListingBox listing;
};

// Permission bits of a tree-listing entry from its git mode (written as a decimal number).
constexpr std::uint16_t perm_from_git_mode(std::uint32_t mode) {
  switch (mode) {
    case 40000:
    case 100755:
    case 160000:
      return 0755;
    case 120000:
      return 0777;
    default:
      return 0644;
  }
}

InodeKind kind_of(const data::TreeListingEntry& entry);

}  // namespace tulv::inode
