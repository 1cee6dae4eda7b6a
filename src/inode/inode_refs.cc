// Inode references, their release with its eviction cascade, and the removal of names.

#include "inode/inode_ref.h"
#include "inode/ll_log.h"
#include "inode/tulv_ll.h"

namespace tulv::inode {

InodeRef::InodeRef(const std::shared_ptr<TulvLL>& ll, Ino ino) : ino_(ino) {
  if (!ll) return;
  table_ = ll->table_;
  counted_ = table_->add_ref(ino);
}

InodeRef InodeRef::from_weak(std::weak_ptr<TulvLL> ll, Ino ino) {
  if (std::shared_ptr<TulvLL> strong = ll.lock()) return InodeRef(strong, ino);
  return InodeRef(nullptr, ino, false);
}

InodeRef InodeRef::clone() const {
  if (!table_) return InodeRef(nullptr, ino_, false);
  return from_weak(table_->owner(), ino_);
}

void InodeRef::reset() {
  const bool counted = std::exchange(counted_, false);
  const Ino ino = std::exchange(ino_, 0);
  const RefCount* count = std::exchange(count_, nullptr);
  std::shared_ptr<InodeTable> table = std::move(table_);
  if (!counted) return;
  if (count != nullptr && count->drop_unless_last() == RefCount::Drop::Dropped) return;
  if (std::shared_ptr<TulvLL> strong = table->owner().lock()) strong->release_ref(ino);
}

InodeRef TulvLL::root() {
  auto span =
      enter_debug_span([] { return log::Span::create(log::Level::Debug, "root", kLlTarget); });
  return InodeRef(shared_from_this(), kRootIno);
}

void TulvLL::release_ref(Ino ino) {
  // The organisation index is read and let go before the entry lock is taken.
  const bool exempt = ino == kRootIno || table_->orgs().is_org(ino);
  std::optional<InodeRecord> evicted;
  switch (table_->release(ino, exempt, &evicted)) {
    case ReleaseOutcome::Underflow:
      TULV_ERROR(kLlTarget, "inode refcount underflow — invariant violated, skipping decrement",
                 {"addr", ino});
      return;
    case ReleaseOutcome::Evicted:
      break;
    case ReleaseOutcome::Absent:
    case ReleaseOutcome::Decremented:
      return;
  }
  TULV_DEBUG(kLlTarget, "evicting inode (refcount → 0)", {"addr", ino});
  // The record's times stayed with its name when it left (`InodeTable::release`).
  // The record, with any ephemeral node it shares, goes first, outside every lock.
  evicted.reset();
  drop_evicted(ino, true);
}

void TulvLL::drop_evicted(Ino ino, bool with_wal) {
  table_->pending_content().take(ino);
  conflicts_->remove(ino);
  // Only clean entries get here: unflushed content pins its inode.
  if (storage::WriteWal* wal = file_wal(); wal && with_wal) wal->remove(ino);
}

void TulvLL::forget_child(Ino parent, std::string_view name) {
  auto ino = table_->remove_child(parent, name);
  if (!ino) return;
  if (runtime_.invalidator) runtime_.invalidator->invalidate_inode(*ino);
  if (auto removed = table_->remove_or_detach(*ino)) {
    removed.reset();
    drop_evicted(*ino, false);
  }
}

}  // namespace tulv::inode
