#include "data/cache/tree_listing.h"

#include <bit>
#include <functional>
#include <memory>

namespace tulv::data {

namespace {

// Below this many entries a scan costs no more than hashing the name.
constexpr std::size_t kIndexedFrom = 8;

std::size_t hash_name(std::string_view name) { return std::hash<std::string_view>{}(name); }

}  // namespace

// Open addressing over the entries' positions: a slot holds a position plus one, 0 when free.
// Twice as many slots as entries, so a probe ends after a slot or two.
struct TreeListing::NameIndex {
  const TreeListingEntry* data = nullptr;
  std::size_t size = 0;
  std::size_t mask = 0;
  std::unique_ptr<std::uint32_t[]> slots;
};

TreeListing& TreeListing::operator=(const TreeListing& other) {
  if (this != &other) {
    drop_index();
    Entries::operator=(other);
  }
  return *this;
}

TreeListing& TreeListing::operator=(TreeListing&& other) noexcept {
  if (this != &other) {
    drop_index();
    other.drop_index();
    Entries::operator=(std::move(other));
  }
  return *this;
}

void TreeListing::drop_index() { delete index_.exchange(nullptr, std::memory_order_acq_rel); }

const TreeListingEntry* TreeListing::scan(std::string_view name) const {
  for (const TreeListingEntry& e : *this) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

const TreeListingEntry* TreeListing::find(std::string_view name) const {
  if (size() < kIndexedFrom || size() > UINT32_MAX / 2) return scan(name);
  const NameIndex* index = index_.load(std::memory_order_acquire);
  if (index == nullptr) {
    auto made = std::make_unique<NameIndex>();
    made->data = data();
    made->size = size();
    const std::size_t slots = std::bit_ceil(size() * 2);
    made->mask = slots - 1;
    made->slots = std::make_unique<std::uint32_t[]>(slots);  // zeroed: every slot free
    for (std::size_t i = 0; i < size(); ++i) {
      const std::string& n = (*this)[i].name;
      for (std::size_t at = hash_name(n) & made->mask;; at = (at + 1) & made->mask) {
        const std::uint32_t slot = made->slots[at];
        if (slot == 0) {
          made->slots[at] = static_cast<std::uint32_t>(i + 1);
          break;
        }
        if ((*this)[slot - 1].name == n) break;  // an earlier entry of the name stays the one
      }
    }
    const NameIndex* expected = nullptr;
    if (index_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
      index = made.release();
    } else {
      index = expected;
    }
  }
  if (index->data != data() || index->size != size()) return scan(name);
  for (std::size_t at = hash_name(name) & index->mask;; at = (at + 1) & index->mask) {
    const std::uint32_t slot = index->slots[at];
    if (slot == 0) return nullptr;
    const TreeListingEntry& e = (*this)[slot - 1];
    if (e.name == name) return &e;
  }
}

}  // namespace tulv::data
