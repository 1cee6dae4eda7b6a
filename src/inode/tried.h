#pragma once

// What a look that never waits found: a value, nothing there, or busy: it cannot tell without
// waiting, because a lock was held, because what it needs is not in memory (a record, a listing
// or its index, a name's number, a repository's first-seen time), or because the case is one only
// the blocking way handles. Busy is never an answer; absent is a proven one. The quick reads branch
// on the two (ask the blocking way versus answer "not found"), so they are told apart by name
// rather than by which layer of a nested optional is empty.

#include <optional>
#include <utility>

namespace tulv::inode {

template <class T>
class Tried {
 public:
  static Tried busy() { return Tried(false, std::nullopt); }
  static Tried absent() { return Tried(true, std::nullopt); }
  static Tried found(T value) { return Tried(true, std::move(value)); }
  // A `ConcurrentMap::try_with` result: the outer none busy, the inner none absent.
  static Tried of(std::optional<std::optional<T>>&& looked) {
    if (!looked) return busy();
    return Tried(true, std::move(*looked));
  }

  bool is_busy() const { return !answered_; }
  // Whether the look found a value (false both when busy and when absent).
  bool has_value() const { return value_.has_value(); }
  const T& operator*() const& { return *value_; }
  T& operator*() & { return *value_; }
  const T* operator->() const { return &*value_; }
  // The value or none, for a caller that checked `is_busy` first.
  const std::optional<T>& value_or_absent() const { return value_; }

 private:
  Tried(bool answered, std::optional<T> value) : answered_(answered), value_(std::move(value)) {}
  bool answered_;
  std::optional<T> value_;
};

}  // namespace tulv::inode
