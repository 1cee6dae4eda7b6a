#include "inode/inode_table.h"

namespace tulv::inode {

bool InodeTable::insert_new(InodeRecord record) {
  const Ino ino = record.attr.ino;
  bool inserted = false;
  itable_.upsert(
      ino,
      [&] {
        inserted = true;
        return std::move(record);
      },
      [](InodeRecord&) {});
  return inserted;
}

std::optional<InodeAttr> InodeTable::attr(Ino ino) const {
  return itable_.with(ino, [](const InodeRecord& r) { return r.attr; });
}

InodeAttr InodeTable::publish(InodeRecord record, bool take_ref) {
  const Ino ino = record.attr.ino;
  // A record left unused here is destroyed after the entry lock is let go, by its owner.
  return itable_.upsert(
      ino, [&] { return std::move(record); },
      [&](InodeRecord& in_place) {
        if (take_ref) ++in_place.refcount;
        return in_place.attr;
      });
}

bool InodeTable::add_ref(Ino ino) {
  return itable_.with(ino, [](const InodeRecord& r) { r.refcount.add(); });
}

std::optional<Referenced> InodeTable::ref_if_present(Ino ino) {
  return itable_.with(ino, [](const InodeRecord& r) {
    r.refcount.add();
    return Referenced{r.attr, &r.refcount};
  });
}

ReleaseOutcome InodeTable::release(Ino ino, bool exempt, std::optional<InodeRecord>* evicted) {
  if (exempt) {
    auto outcome = itable_.with(ino, [](const InodeRecord& r) {
      return r.refcount.drop_any() == RefCount::Drop::None ? ReleaseOutcome::Underflow
                                                           : ReleaseOutcome::Decremented;
    });
    return outcome.value_or(ReleaseOutcome::Absent);
  }
  // Every reference but the last goes under the shared lock.
  auto dropped =
      itable_.with(ino, [](const InodeRecord& r) { return r.refcount.drop_unless_last(); });
  if (!dropped) return ReleaseOutcome::Absent;
  if (*dropped == RefCount::Drop::Dropped) return ReleaseOutcome::Decremented;
  if (*dropped == RefCount::Drop::None) return ReleaseOutcome::Underflow;
  // The map has no single step that decrements and removes, so every reference but the last
  // decrements, and the last removes the record through a conditional take; a count that
  // changes between the two tries again. Both steps decide under the entry lock, so a
  // concurrent reference either lands before the take (which then fails) or finds the record
  // gone.
  enum class Step { Underflow, Decremented, Last };
  for (;;) {
    // What the record would leave behind, read in the same step that finds it last.
    struct Leaving {
      Ino parent;
      std::string name;
      KeptTimes times;
    };
    std::optional<Leaving> leaving;
    auto step = itable_.update(ino, [&](InodeRecord& r) {
      // A reference that knows where the count lives counts down there with no lock (while
      // others remain), so the count is read once and changed by exchange only.
      switch (r.refcount.drop_unless_last()) {
        case RefCount::Drop::None:
          return Step::Underflow;
        case RefCount::Drop::Last:
          if (r.attr.parent) leaving.emplace(Leaving{*r.attr.parent, r.name, kept_times_of(r)});
          return Step::Last;
        case RefCount::Drop::Dropped:
          break;
      }
      return Step::Decremented;
    });
    if (!step) return ReleaseOutcome::Absent;
    if (*step == Step::Underflow) return ReleaseOutcome::Underflow;
    if (*step == Step::Decremented) return ReleaseOutcome::Decremented;
    // Kept before the record goes. Should the take fail (a reference came meanwhile), the kept
    // times sit unused beside the record, and its own eviction keeps them anew.
    if (leaving) keep(leaving->parent, leaving->name, ino, std::move(leaving->times));
    auto taken = itable_.take_if(ino, [](const InodeRecord& r) { return r.refcount == 1; });
    if (taken) {
      *evicted = std::move(taken);
      return ReleaseOutcome::Evicted;
    }
  }
}

std::optional<InodeRecord> InodeTable::remove_or_detach(Ino ino) {
  for (;;) {
    auto taken = itable_.take_if(ino, [](const InodeRecord& r) { return r.refcount == 0; });
    if (taken) return taken;
    auto detached = itable_.update(ino, [](InodeRecord& r) {
      if (r.refcount == 0) return false;
      r.detached = true;
      return true;
    });
    // Absent, or detached while referenced: done. A count that fell to 0 in between tries again.
    if (!detached || *detached) return std::nullopt;
  }
}

Ino InodeTable::child_ino(Ino parent, std::string_view name) {
  // A known pair, by far the common case, is found without copying the name.
  if (auto known = children_.get(ChildKeyView{parent, name})) return *known;
  return children_
      .get_or_insert_with(ChildKey{parent, std::string(name)}, [&] { return next_ino(); })
      .first;
}

std::optional<Ino> InodeTable::known_child(Ino parent, std::string_view name) const {
  return children_.get(ChildKeyView{parent, name});
}

std::optional<Ino> InodeTable::try_known_child(Ino parent, std::string_view name) const {
  return children_.try_with(ChildKeyView{parent, name}, [](Ino ino) { return ino; })
      .value_or(std::nullopt);
}

namespace {

// Counts one removal of a pair, begun when made and ended when dropped.
class PairRemoval {
 public:
  PairRemoval(std::atomic<std::uint64_t>& begun, std::atomic<std::uint64_t>& ended)
      : ended_(ended) {
    begun.fetch_add(1, std::memory_order_seq_cst);
  }
  PairRemoval(const PairRemoval&) = delete;
  PairRemoval& operator=(const PairRemoval&) = delete;
  ~PairRemoval() { ended_.fetch_add(1, std::memory_order_seq_cst); }

 private:
  std::atomic<std::uint64_t>& ended_;
};

}  // namespace

void InodeTable::rekey_child(Ino old_parent, std::string_view old_name, Ino new_parent,
                             std::string_view new_name) {
  PairRemoval removal(pair_removals_begun_, pair_removals_ended_);
  auto ino = children_.take(ChildKey{old_parent, std::string(old_name)});
  if (!ino) return;
  auto [kept_ino, moved] =
      children_.insert_if_absent(ChildKey{new_parent, std::string(new_name)}, *ino);
  if (!moved && kept_ino != *ino) kept_.take(*ino);
}

std::optional<Ino> InodeTable::remove_child(Ino parent, std::string_view name) {
  PairRemoval removal(pair_removals_begun_, pair_removals_ended_);
  auto ino = children_.take(ChildKey{parent, std::string(name)});
  if (ino) kept_.take(*ino);
  return ino;
}

bool InodeTable::remove_child_if(Ino parent, std::string_view name, Ino ino) {
  PairRemoval removal(pair_removals_begun_, pair_removals_ended_);
  if (!children_.take_if(ChildKey{parent, std::string(name)},
                         [&](Ino known) { return known == ino; })) {
    return false;
  }
  kept_.take(ino);
  return true;
}

void InodeTable::keep_times(const InodeRecord& record) {
  if (!record.attr.parent) return;
  keep(*record.attr.parent, record.name, record.attr.ino, kept_times_of(record));
}

void InodeTable::keep(Ino parent, std::string_view name, Ino ino, KeptTimes kept) {
  // The pair's entry lock is held across the insertion: a removal of the pair either comes
  // first (nothing is kept) or after (and takes the kept times with it).
  children_.with(ChildKey{parent, std::string(name)}, [&](Ino known) {
    if (known == ino) kept_.insert_or_assign(ino, std::move(kept));
  });
}

bool InodeTable::renumber_child_if(Ino parent, std::string_view name, Ino ino) {
  std::optional<KeptTimes> kept;
  {
    PairRemoval removal(pair_removals_begun_, pair_removals_ended_);
    if (!children_.take_if(ChildKey{parent, std::string(name)},
                           [&](Ino known) { return known == ino; })) {
      return false;
    }
    kept = kept_.take(ino);
  }
  const Ino renumbered = child_ino(parent, name);
  if (kept) keep(parent, name, renumbered, std::move(*kept));
  return true;
}

}  // namespace tulv::inode
