#pragma once

// One tree listing as the "trees" cache holds it: the entries of a directory at a tree id.
// Plain values; a cached listing is shared immutable (`std::shared_ptr<const TreeListing>`).

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/ids.h"

namespace tulv::data {

enum class TreeEntryKind : std::uint8_t { Tree = 0, Blob = 1, Conflict = 2 };
enum class TreeFileType : std::uint8_t { Regular = 0, Directory = 1, Symlink = 2 };

struct TreeListingEntry {
  std::string name;  // its length is counted in bytes
  TreeEntryKind kind = TreeEntryKind::Blob;
  client::Oid oid;         // the tree's id for a tree, the blob's id for a blob
  std::uint64_t size = 0;  // bytes
  std::uint32_t mode = 0;  // the git mode written as a decimal number, such as 100644
  TreeFileType file_type = TreeFileType::Regular;
  std::vector<client::Oid> adds;     // a conflict's added sides
  std::vector<client::Oid> removes;  // a conflict's removed sides

  friend bool operator==(const TreeListingEntry&, const TreeListingEntry&) = default;
};

// The entries in the service's order, and an index by name that `find` makes on first use, so
// that a lookup in a large directory hashes one name instead of comparing every entry's.
//
// The index belongs to a listing that no longer changes (a shared, cached one): a copy or a move
// starts without one, and a listing changed after `find` (a size or a buffer other than those
// indexed) is searched entry by entry. Thread-safety: `find` may run on many threads at once on
// a listing nobody changes; the first callers may each build an index, and one of them is kept.
class TreeListing : public std::vector<TreeListingEntry> {
 public:
  using Entries = std::vector<TreeListingEntry>;
  using Entries::Entries;
  TreeListing() = default;
  TreeListing(Entries entries) : Entries(std::move(entries)) {}  // NOLINT: a listing is its entries
  TreeListing(const TreeListing& other) : Entries(other) {}
  TreeListing(TreeListing&& other) noexcept : Entries(std::move(other)) { other.drop_index(); }
  TreeListing& operator=(const TreeListing& other);
  TreeListing& operator=(TreeListing&& other) noexcept;
  ~TreeListing() { drop_index(); }

  // The first entry named `name` (bytes compared), or null.
  const TreeListingEntry* find(std::string_view name) const;

 private:
  struct NameIndex;
  const TreeListingEntry* scan(std::string_view name) const;
  void drop_index();

  mutable std::atomic<const NameIndex*> index_{nullptr};
};

}  // namespace tulv::data
