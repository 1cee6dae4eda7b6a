#pragma once

// `InodeRef`: a counted reference to one inode, through which every holder keeps the inode in
// the table (the path layer's pinned directories, open files, the write buffer's pins). Taking
// one adds 1 to the record's count; dropping one takes it away again and may evict the inode.
//
// A reference remembers whether its taking counted: one taken while the record was absent
// releases nothing, so it can never steal another holder's count.
//
// It shares the inode table, never the file system: once the file system is gone, dropping it
// changes nothing anyone can see (the table then holds only the records still referenced, until
// their last reference goes). Move-only; `clone` takes a new count. Releasing is synchronous and
// may run on any thread, but never under a lock of the inode table, the write buffer or the
// ephemeral store.
//
// A reference taken by a lookup also keeps where its record's count lives. A counted record
// stays in place for as long as its count is above 0 (only a count at 0 or 1, decided under the
// entry's exclusive lock, lets it go), so a release that leaves another reference counts down
// there directly, with no lock and no look-up; the last one goes through the table.

#include <cstdint>
#include <memory>
#include <utility>

#include "inode/inode_record.h"

namespace tulv::inode {

class InodeTable;
class TulvLL;

class InodeRef {
 public:
  InodeRef() = default;
  // Counts on the record when the table holds `ino`.
  InodeRef(const std::shared_ptr<TulvLL>& ll, Ino ino);
  // The same from a weak handle: counts only when the file system is still there.
  static InodeRef from_weak(std::weak_ptr<TulvLL> ll, Ino ino);

  // Inline, as is the destructor's test: a lookup's reply is moved a few times on its way out,
  // and each move leaves an empty reference behind that releases nothing.
  InodeRef(InodeRef&& other) noexcept
      : table_(std::move(other.table_)),
        count_(std::exchange(other.count_, nullptr)),
        ino_(std::exchange(other.ino_, 0)),
        counted_(std::exchange(other.counted_, false)) {}
  InodeRef& operator=(InodeRef&& other) noexcept {
    if (this != &other) {
      reset();
      table_ = std::move(other.table_);
      count_ = std::exchange(other.count_, nullptr);
      ino_ = std::exchange(other.ino_, 0);
      counted_ = std::exchange(other.counted_, false);
    }
    return *this;
  }
  InodeRef(const InodeRef&) = delete;
  InodeRef& operator=(const InodeRef&) = delete;
  ~InodeRef() {
    if (table_) reset();
  }

  // A second reference on the same inode, counted anew.
  InodeRef clone() const;
  // Releases now; the reference is empty afterwards.
  void reset();

  Ino ino() const { return ino_; }
  // Whether taking this reference added to the record's count.
  bool counted() const { return counted_; }
  bool empty() const { return ino_ == 0; }

 private:
  friend class TulvLL;
  InodeRef(std::shared_ptr<InodeTable> table, Ino ino, bool counted,
           const RefCount* count = nullptr)
      : table_(std::move(table)), count_(count), ino_(ino), counted_(counted) {}

  std::shared_ptr<InodeTable> table_;
  // The counted record's count, when the taker knew it (see above); else null.
  const RefCount* count_ = nullptr;
  Ino ino_ = 0;
  bool counted_ = false;
};

}  // namespace tulv::inode
