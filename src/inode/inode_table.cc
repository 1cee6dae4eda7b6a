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
  if (auto known = known_child(parent, name)) return *known;
  return children_
      .get_or_insert_with(ChildKey{parent, std::string(name)},
                          [&] {
                            return ChildEntry{next_ino(), {}};
                          })
      .first.ino;
}

std::vector<std::pair<Ino, std::string_view>> InodeTable::known_chain(std::string_view org,
                                                                      std::string_view repo,
                                                                      std::string_view path) const {
  std::vector<std::pair<Ino, std::string_view>> chain;
  auto org_ino = orgs_.ino_of(org);
  if (!org_ino) return chain;
  auto root = known_child(*org_ino, repo);
  if (!root) return chain;
  chain.emplace_back(*root, repo);
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t cut = rest.find('/');
    const std::string_view name = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    auto child = known_child(chain.back().first, name);
    if (!child) break;
    chain.emplace_back(*child, name);
  }
  return chain;
}

std::optional<Ino> InodeTable::known_child(Ino parent, std::string_view name) const {
  return children_.with(ChildKeyView{parent, name}, [](const ChildEntry& e) { return e.ino; });
}

std::optional<Ino> InodeTable::try_known_child(Ino parent, std::string_view name) const {
  return children_.try_with(ChildKeyView{parent, name}, [](const ChildEntry& e) { return e.ino; })
      .value_or(std::nullopt);
}

std::optional<KnownChild> InodeTable::try_known_child_with_times(Ino parent,
                                                                 std::string_view name) const {
  return children_
      .try_with(ChildKeyView{parent, name},
                [](const ChildEntry& e) {
                  return KnownChild{e.ino, e.kept.copy()};
                })
      .value_or(std::nullopt);
}

std::optional<KeptTimes> InodeTable::kept_times(Ino parent, std::string_view name, Ino ino) const {
  return children_
      .with(ChildKeyView{parent, name},
            [&](const ChildEntry& e) { return e.ino == ino ? e.kept.copy() : std::nullopt; })
      .value_or(std::nullopt);
}

std::optional<KeptTimes> InodeTable::kept_times(Ino ino) const {
  std::optional<KeptTimes> found;
  children_.for_each([&](const ChildKey&, const ChildEntry& e) {
    if (e.ino == ino && e.kept) found = e.kept.copy();
  });
  return found;
}

std::size_t InodeTable::kept_count() const {
  std::size_t n = 0;
  children_.for_each([&](const ChildKey&, const ChildEntry& e) { n += e.kept ? 1 : 0; });
  return n;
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
  // The kept times move with the number; a new pair that keeps its own number keeps its own.
  auto entry = children_.take(ChildKey{old_parent, std::string(old_name)});
  if (!entry) return;
  children_.upsert(
      ChildKey{new_parent, std::string(new_name)}, [&] { return std::move(*entry); },
      [&](ChildEntry& in_place) {
        if (in_place.ino == entry->ino && !in_place.kept) in_place.kept = std::move(entry->kept);
      });
}

std::optional<Ino> InodeTable::remove_child(Ino parent, std::string_view name) {
  PairRemoval removal(pair_removals_begun_, pair_removals_ended_);
  auto entry = children_.take(ChildKey{parent, std::string(name)});
  if (!entry) return std::nullopt;
  return entry->ino;
}

bool InodeTable::remove_child_if(Ino parent, std::string_view name, Ino ino) {
  PairRemoval removal(pair_removals_begun_, pair_removals_ended_);
  return children_
      .take_if(ChildKey{parent, std::string(name)},
               [&](const ChildEntry& known) { return known.ino == ino; })
      .has_value();
}

void InodeTable::keep_times(const InodeRecord& record) {
  if (!record.attr.parent) return;
  keep(*record.attr.parent, record.name, record.attr.ino, kept_times_of(record));
}

void InodeTable::keep(Ino parent, std::string_view name, Ino ino, KeptTimes kept) {
  // The previous times are destroyed after the entry lock is let go.
  KeptTimesBox replaced;
  const bool kept_now = children_
                            .update(ChildKeyView{parent, name},
                                    [&](ChildEntry& known) {
                                      if (known.ino != ino) return false;
                                      replaced =
                                          std::exchange(known.kept, KeptTimesBox(std::move(kept)));
                                      return true;
                                    })
                            .value_or(false);
  // After the times are in place and before the record leaves (see `times_kept`).
  if (kept_now) times_kept_.fetch_add(1, std::memory_order_seq_cst);
}

bool InodeTable::renumber_child_if(Ino parent, std::string_view name, Ino ino) {
  // In one step under the pair's entry lock, its kept times staying in place: a lookup that
  // found the pair gone in between would number the name anew and build its record with the
  // repository's first time, earlier than the entry's, and keep that from then on.
  PairRemoval removal(pair_removals_begun_, pair_removals_ended_);
  return children_
      .update(ChildKeyView{parent, name},
              [&](ChildEntry& known) {
                if (known.ino != ino) return false;
                known.ino = next_ino();
                return true;
              })
      .value_or(false);
}

}  // namespace tulv::inode
