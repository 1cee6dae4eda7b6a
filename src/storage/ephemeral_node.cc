/*
 * Holds one file, link or directory, with its mode and payload behind a per-node shared mutex. The
 * constructor fixes the kind, and the kind decides which alternative the payload holds, so methods
 * can test it before locking and then take the payload without a further check. File and link
 * bytes reach the heap before their node exists, and later growth reserves capacity before it
 * changes content. Directory calls either lock for themselves or, in the `_under` forms, rely on a
 * shared lock the caller already holds.
 */
#include "storage/ephemeral_node.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

namespace tulv::storage {
namespace {
// Reported for links in place of the node's own mode, which new_symlink sets to 0.
constexpr std::uint16_t kLinkMode = 0777;
}  // namespace

// The payload starts as its first alternative, an empty HeapVec, which suits files and links; only
// a directory has to switch it to a map. Later std::get calls rely on this match.
EphemeralNode::EphemeralNode(InodeKind kind, std::uint16_t mode) : kind_(kind), mode_(mode) {
  if (kind == InodeKind::Directory) payload_.emplace<Children>();
}

EphemeralNodePtr EphemeralNode::new_dir(std::uint16_t mode) {
  return std::make_shared<EphemeralNode>(InodeKind::Directory, mode);
}

std::expected<EphemeralNodePtr, EphemeralHeapError> EphemeralNode::new_file(
    EphemeralHeap& heap, std::span<const std::uint8_t> bytes, std::uint16_t mode) {
  auto content = HeapVec::from_slice(heap, bytes);
  if (!content) return std::unexpected(EphemeralHeapError(content.error()));
  auto node = std::make_shared<EphemeralNode>(InodeKind::File, mode);
  node->payload_ = std::move(*content);
  return node;
}

std::expected<EphemeralNodePtr, EphemeralHeapError> EphemeralNode::new_symlink(
    EphemeralHeap& heap, std::span<const std::uint8_t> target) {
  auto content = HeapVec::from_slice(heap, target);
  if (!content) return std::unexpected(EphemeralHeapError(content.error()));
  auto node = std::make_shared<EphemeralNode>(InodeKind::Symlink, 0);
  node->payload_ = std::move(*content);
  return node;
}

EphemeralAttr EphemeralNode::attr_locked() const {
  switch (kind_) {
    case InodeKind::File:
      return {mode_, kind_, std::get<HeapVec>(payload_).size()};
    case InodeKind::Symlink:
      return {kLinkMode, kind_, std::get<HeapVec>(payload_).size()};
    case InodeKind::Directory:
      return {mode_, kind_, std::get<Children>(payload_).size()};
  }
  return {};
}

EphemeralAttr EphemeralNode::attr() const {
  std::shared_lock lock(mu_);
  return attr_locked();
}

// A child's attributes are read after the parent's lock is let go: a rename can make a parent
// the child of its former child, so holding both would let two listings lock them in opposite
// orders.
std::optional<EphemeralEntry> EphemeralNode::lookup_child(std::string_view name) const {
  EphemeralNodePtr child;
  std::string key;
  {
    std::shared_lock lock(mu_);
    const auto* children = std::get_if<Children>(&payload_);
    if (children == nullptr) return std::nullopt;
    auto it = children->find(std::string(name));
    if (it == children->end()) return std::nullopt;
    key = it->first;
    // This reference keeps the child alive once the lock is gone, even if another thread removes
    // it from the map before its attributes are read.
    child = it->second;
  }
  EphemeralAttr a = child->attr();
  return EphemeralEntry{std::move(key), std::move(child), a.size, a.mode, a.kind};
}

// Hands out a bare pointer without taking a reference: the map's own reference keeps the child
// alive, and dropping that needs the exclusive lock, which `held` shuts out.
const EphemeralNode* EphemeralNode::child_under(const std::shared_lock<std::shared_mutex>& /*held*/,
                                                std::string_view name) const {
  const auto* children = std::get_if<Children>(&payload_);
  if (children == nullptr) return nullptr;
  auto it = children->find(std::string(name));
  return it == children->end() ? nullptr : it->second.get();
}

bool EphemeralNode::has_children_under(const std::shared_lock<std::shared_mutex>& /*held*/) const {
  const auto* children = std::get_if<Children>(&payload_);
  return children != nullptr && !children->empty();
}

std::optional<std::vector<std::string>> EphemeralNode::child_names_under(
    const std::shared_lock<std::shared_mutex>& /*held*/, std::size_t max) const {
  std::vector<std::string> names;
  const auto* children = std::get_if<Children>(&payload_);
  if (children == nullptr) return names;
  // Checked before any name is copied, so an oversized directory costs little: with `max` 4, five
  // children give none and four give all four names.
  if (children->size() > max) return std::nullopt;
  names.reserve(children->size());
  for (const auto& [name, child] : *children) names.push_back(name);
  return names;
}

std::optional<bool> EphemeralNode::try_has_children() const {
  std::shared_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  const auto* children = std::get_if<Children>(&payload_);
  return children != nullptr && !children->empty();
}

std::vector<EphemeralEntry> EphemeralNode::read_dir() const {
  std::vector<std::pair<std::string, EphemeralNodePtr>> listed;
  {
    std::shared_lock lock(mu_);
    const auto* children = std::get_if<Children>(&payload_);
    if (children == nullptr) return {};
    // Copies names and references so that the children can be visited unlocked. The listing is
    // therefore no snapshot: a child may be resized or removed between this copy and its turn in
    // the loop.
    listed.assign(children->begin(), children->end());
  }
  std::vector<EphemeralEntry> out;
  out.reserve(listed.size());
  for (auto& [name, child] : listed) {
    EphemeralAttr a = child->attr();
    out.push_back(EphemeralEntry{std::move(name), std::move(child), a.size, a.mode, a.kind});
  }
  return out;
}

std::expected<void, EphemeralHeapError> EphemeralNode::insert_child(std::string_view name,
                                                                    EphemeralNodePtr child) {
  // Declared outside the locked block, so the old child's last reference, and with it perhaps a
  // whole subtree, is dropped when the lock is already free.
  EphemeralNodePtr replaced;
  {
    std::unique_lock lock(mu_);
    auto* children = std::get_if<Children>(&payload_);
    if (children == nullptr) return std::unexpected(EphemeralHeapError::WrongNodeKind{});
    auto& slot = (*children)[std::string(name)];
    replaced = std::exchange(slot, std::move(child));
  }
  return {};
}

// An existing child is found under the shared lock alone, so walks over directories already there
// do not exclude each other. It is returned whatever its kind, and `mode` is then ignored.
std::expected<EphemeralNodePtr, EphemeralHeapError> EphemeralNode::child_or_insert_dir(
    std::string_view name, std::uint16_t mode) {
  {
    std::shared_lock lock(mu_);
    const auto* children = std::get_if<Children>(&payload_);
    if (children == nullptr) return std::unexpected(EphemeralHeapError::WrongNodeKind{});
    if (auto it = children->find(std::string(name)); it != children->end()) return it->second;
  }
  auto fresh = new_dir(mode);
  std::unique_lock lock(mu_);
  auto& children = std::get<Children>(payload_);
  // Another thread may have added the name between the two locks; try_emplace then keeps that
  // child and `fresh` is dropped. Overwriting it would detach a directory that others already
  // hold.
  auto [it, inserted] = children.try_emplace(std::string(name), fresh);
  return it->second;
}

EphemeralNodePtr EphemeralNode::remove_child(std::string_view name) {
  std::unique_lock lock(mu_);
  auto* children = std::get_if<Children>(&payload_);
  if (children == nullptr) return nullptr;
  // Extracting moves the reference out to the caller, so no child is destroyed under this lock. A
  // directory leaves with its children; nothing checks that it is empty.
  auto node = children->extract(std::string(name));
  if (node.empty()) return nullptr;
  return std::move(node.mapped());
}

std::optional<std::vector<std::uint8_t>> EphemeralNode::read_at(std::uint64_t offset,
                                                                std::uint64_t size) const {
  if (kind_ != InodeKind::File) return std::nullopt;
  std::shared_lock lock(mu_);
  return std::get<HeapVec>(payload_).copy_range(offset, size);
}

std::optional<std::vector<std::uint8_t>> EphemeralNode::read_all() const {
  if (kind_ != InodeKind::File) return std::nullopt;
  std::shared_lock lock(mu_);
  return std::get<HeapVec>(payload_).to_vector();
}

std::optional<std::vector<std::uint8_t>> EphemeralNode::read_link() const {
  if (kind_ != InodeKind::Symlink) return std::nullopt;
  std::shared_lock lock(mu_);
  return std::get<HeapVec>(payload_).to_vector();
}

std::expected<std::uint32_t, EphemeralHeapError> EphemeralNode::write_at(
    EphemeralHeap& heap, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (kind_ != InodeKind::File) return std::unexpected(EphemeralHeapError::WrongNodeKind{});
  // Compares by subtraction because the sum could wrap: at offset UINT64_MAX - 10, ten bytes pass
  // with `end` equal to UINT64_MAX, while eleven fail with EFBIG.
  if (bytes.size() > UINT64_MAX - offset) {
    return std::unexpected(EphemeralHeapError(IoError::os(EFBIG)));
  }
  std::uint64_t end = offset + bytes.size();
  std::unique_lock lock(mu_);
  auto& content = std::get<HeapVec>(payload_);
  // A write inside the content must not ask for less than is there: with 100 bytes held, 10
  // written at 20 reserve 100, not 30.
  if (auto grown = content.reserve(heap, std::max(content.size(), end)); !grown) {
    return std::unexpected(EphemeralHeapError(grown.error()));
  }
  // Capacity now covers `end`, so the write cannot fall short.
  (void)content.write_at(offset, bytes);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes.size(), UINT32_MAX));
}

std::expected<void, EphemeralHeapError> EphemeralNode::truncate(EphemeralHeap& heap,
                                                                std::uint64_t length) {
  if (kind_ != InodeKind::File) return std::unexpected(EphemeralHeapError::WrongNodeKind{});
  std::unique_lock lock(mu_);
  auto& content = std::get<HeapVec>(payload_);
  if (length <= content.size()) {
    (void)content.truncate(length);
    return {};
  }
  // Only lengthening needs the heap. Reserving before the zero-fill means that a failure leaves
  // the length as it was.
  if (auto grown = content.reserve(heap, length); !grown) {
    return std::unexpected(EphemeralHeapError(grown.error()));
  }
  (void)content.zero_fill_to(length);
  return {};
}

void EphemeralNode::set_mode(std::uint16_t mode) {
  if (kind_ == InodeKind::Symlink) return;
  std::unique_lock lock(mu_);
  mode_ = mode;
}

}  // namespace tulv::storage
