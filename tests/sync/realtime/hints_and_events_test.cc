// Hints as the change-operation watcher records them, where an operation stands in its ledger, the
// watch events built from them, the reconnect rule and the order in which parent directories are
// walked.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sync/op_ledger.h"
#include "sync/realtime_hint_path.h"
#include "sync/realtime_hints.h"
#include "sync/realtime_invalidation.h"
#include "sync/watch_events.h"
#include "sync/watch_reconnect.h"

namespace tulv::sync {
namespace {

using inode::WatchEvent;

// A path's flag is true once any record of it was recursive, in whichever order they came: "a"
// goes false then true, "b" true then false, and both read true. Keys are kept as given at the
// trailing slash, so "d" and "d/" are two entries.
TEST(InvalidationHints, RecursiveFlagsAreOredWhateverTheOrder) {
  InvalidationHints hints;
  hints.record("a", false);
  hints.record("a", true);
  hints.record("b", true);
  hints.record("b", false);
  hints.record("c", false);
  hints.record("c", false);
  hints.record("d/", false);
  hints.record("d", false);
  const std::map<std::string, bool, std::less<>> want{
      {"a", true}, {"b", true}, {"c", false}, {"d", false}, {"d/", false}};
  EXPECT_EQ(hints.paths(), want);
}

TEST(InvalidationHints, TakeHandsOverEverythingAndStartsEmpty) {
  InvalidationHints hints;
  hints.record("x", true);
  hints.note_op(7);
  // The smaller id comes second, so the 7 read below shows that the maximum is kept and not the
  // latest id.
  hints.note_op(3);
  InvalidationHints taken = hints.take();
  EXPECT_EQ(taken.max_op_id(), 7u);
  EXPECT_EQ(taken.paths().size(), 1u);
  EXPECT_TRUE(hints.empty());
  EXPECT_EQ(hints.max_op_id(), 0u);
  EXPECT_TRUE(hints.take().empty());
}

TEST(InvalidationHints, PastTheCapOnlyTheOverflowIsKept) {
  InvalidationHints hints(3);
  // The repeated "a" adds no entry, so three distinct paths fill the cap of 3 without passing it.
  // "d" is the fourth and makes the hints overflow, which also discards the three already held.
  for (const char* p : {"a", "b", "c", "a"}) hints.record(p, false);
  EXPECT_FALSE(hints.overflowed());
  hints.record("d", false);
  EXPECT_TRUE(hints.overflowed());
  EXPECT_TRUE(hints.paths().empty());
  // An overflow counts as content although no path is left; otherwise a caller that skips empty
  // hints would miss it.
  EXPECT_FALSE(hints.empty());
  hints.record("e", false);
  EXPECT_TRUE(hints.paths().empty());
  InvalidationHints taken = hints.take();
  EXPECT_TRUE(taken.overflowed());
  EXPECT_FALSE(hints.overflowed());
  // Taking the hints also ends the overflow, so paths are recorded one by one again.
  hints.record("f", true);
  EXPECT_EQ(hints.paths().size(), 1u);
}

TEST(InvalidationHints, AbsorbingALaterDrainMergesPathsOpsAndOverflow) {
  InvalidationHints first;
  first.record("a", false);
  first.note_op(4);
  InvalidationHints later;
  later.record("a", true);
  later.record("b", false);
  later.note_op(6);
  first.absorb(later);
  EXPECT_EQ(first.paths(), (std::map<std::string, bool, std::less<>>{{"a", true}, {"b", false}}));
  EXPECT_EQ(first.max_op_id(), 6u);
  InvalidationHints overflowed(1);
  overflowed.record("x", false);
  overflowed.record("y", false);
  // `first` holds only two paths, but the other side no longer knows all of its own, so the merged
  // list would be incomplete. The overflow carries over and the paths go.
  first.absorb(overflowed);
  EXPECT_TRUE(first.overflowed());
  EXPECT_TRUE(first.paths().empty());
}

InvalidationHints hints_of(std::vector<std::pair<std::string, bool>> paths) {
  InvalidationHints hints;
  for (auto& [p, r] : paths) hints.record(p, r);
  return hints;
}

TEST(BuildWatchEvents, OneEventPerHintInByteOrderElseTheWholeRepository) {
  const WatchEvent whole{"/acme/site", true};
  struct Case {
    const char* name;
    // No value becomes a null pointer in the call below, while an empty vector becomes hints
    // without paths; both must give the whole repository.
    std::optional<std::vector<std::pair<std::string, bool>>> hints;
    std::vector<WatchEvent> want;
  };
  // Upper case sorts before lower case in byte order, hence "B" ahead of "a/b". A root hint or a
  // dot component replaces the entire result: "a" beside "../../etc" yields the single recursive
  // event, not an event for "a" as well.
  const std::vector<Case> cases = {
      {"no map", std::nullopt, {whole}},
      {"empty map", std::vector<std::pair<std::string, bool>>{}, {whole}},
      {"byte order",
       std::vector<std::pair<std::string, bool>>{{"dir", true}, {"a/b", false}, {"B", false}},
       {{"/acme/site/B", false}, {"/acme/site/a/b", false}, {"/acme/site/dir", true}}},
      {"trailing slash kept",
       std::vector<std::pair<std::string, bool>>{{"src/", false}},
       {{"/acme/site/src/", false}}},
      {"leading slash dropped and merged",
       std::vector<std::pair<std::string, bool>>{{"/a", true}, {"a", false}, {"//b", false}},
       {{"/acme/site/a", true}, {"/acme/site/b", false}}},
      {"root hint", std::vector<std::pair<std::string, bool>>{{"/", false}}, {whole}},
      {"dot dot",
       std::vector<std::pair<std::string, bool>>{{"a", false}, {"../../etc", false}},
       {whole}},
      {"dot", std::vector<std::pair<std::string, bool>>{{"a/./b", false}}, {whole}},
  };
  for (const Case& c : cases) {
    std::optional<InvalidationHints> hints;
    if (c.hints) hints = hints_of(*c.hints);
    EXPECT_EQ(build_watch_events("acme", "site", hints ? &*hints : nullptr), c.want) << c.name;
  }
}

TEST(BuildWatchEvents, AnOverflowedMapGivesTheWholeRepository) {
  InvalidationHints hints(1);
  // With a cap of 1 the second path overflows the hints, so they reach the builder non-empty but
  // with no paths to name.
  hints.record("a", false);
  hints.record("b", false);
  EXPECT_EQ(build_watch_events("acme", "site", &hints),
            (std::vector<WatchEvent>{{"/acme/site", true}}));
}

TEST(PublishWatchEvents, SubscribersGetEveryEventInOrder) {
  util::Broadcast<WatchEvent> channel(inode::kWatchChannelSlots);
  // Sent before anyone subscribes: the receiver's first event is "/acme/site/a", so a subscription
  // does not replay what came earlier.
  publish_watch_events(channel, {{"/acme/site/early", false}});
  auto rx = channel.subscribe();
  publish_watch_events(channel, {{"/acme/site/a", false}, {"/acme/site/b", true}});
  EXPECT_EQ(rx.try_recv().value(), (WatchEvent{"/acme/site/a", false}));
  EXPECT_EQ(rx.try_recv().value(), (WatchEvent{"/acme/site/b", true}));
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(StreamOutcome, TransientCodesReopenEveryOtherCodeStops) {
  // Codes 0 to 16 are the full range gRPC defines. OK (0) is among those that stop, so a stream
  // that ends normally is not reopened, while UNAVAILABLE (14) is.
  for (int code = 0; code <= 16; ++code) {
    const bool transient =
        code == 1 || code == 2 || code == 4 || code == 8 || code == 13 || code == 14;
    EXPECT_EQ(outcome_of(static_cast<grpc::StatusCode>(code)),
              transient ? StreamOutcome::Reopen : StreamOutcome::Stop)
        << "code " << code;
  }
}

TEST(HintPaths, SlashesAndDotComponents) {
  EXPECT_EQ(strip_leading_slashes("//a/b/"), "a/b/");
  EXPECT_EQ(trim_slashes("//a/b//"), "a/b");
  EXPECT_EQ(trim_slashes("///"), "");
  EXPECT_TRUE(has_dot_component(".."));
  EXPECT_TRUE(has_dot_component("a/../b"));
  EXPECT_TRUE(has_dot_component("a/."));
  // Only a component that is exactly "." or ".." counts; names that merely begin with dots, such
  // as "..b" and ".c", are ordinary.
  EXPECT_FALSE(has_dot_component("a/..b/.c"));
}

// Depth decides before bytes: "b/c" precedes "a/b/c", although plain byte order would reverse
// them. "z" contributes the root as "", and "q/y" and "q/z" share one "q".
TEST(SortedParentPaths, ShallowestFirstThenByteOrderEachOnce) {
  EXPECT_EQ(sorted_parent_paths({"a/b/c/x", "q/y", "z", "b/c/y", "a/w", "q/z"}),
            (std::vector<std::string>{"", "a", "q", "b/c", "a/b/c"}));
}

google::protobuf::RepeatedPtrField<vcs::FsInvalidation> invalidations(
    std::vector<std::string> paths) {
  google::protobuf::RepeatedPtrField<vcs::FsInvalidation> out;
  // Only the path is set, so the ledger reads each entry back with a false recursive flag.
  for (auto& p : paths) out.Add()->set_path(std::move(p));
  return out;
}

TEST(OpLedger, AnOperationArrivingLateIsTakenOnlyWhenTheCommitHeldContainsItOrMay) {
  OpLedger ledger;
  // Records operations 3, 6, 9 and 12 with the paths f1 to f4. The view's commit is then known to
  // cover up to 3 and its window reaches 6, which leaves 3 as certain, 6 as possible and 9 and 12
  // as outside.
  for (std::uint64_t op = 1; op <= 4; ++op) {
    ledger.record(op * 3, invalidations({"f" + std::to_string(op)}));
  }
  ledger.cover_view_commit(3);
  ledger.set_window(CommitWindow{.last_op_id = 6, .before = {}, .after = {}, .first_ops = {}});
  // Known to be in: a candidate with nothing to check.
  auto known = ledger.late_candidate(3);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->paths, (OpInvalidations{{"f1", false}}));
  EXPECT_FALSE(known->check);
  // Maybe in: a candidate with the window to check it against.
  auto maybe = ledger.late_candidate(6);
  ASSERT_TRUE(maybe && maybe->check);
  EXPECT_EQ(maybe->check->last_op_id, 6u);
  // After the window: stays for the commit that holds it.
  EXPECT_FALSE(ledger.late_candidate(9));
  EXPECT_EQ(ledger.late_candidates().size(), 2u);
  // Candidates stay recorded until claimed, once.
  EXPECT_TRUE(ledger.take(3) && ledger.take(6));
  EXPECT_FALSE(ledger.take(6));
  EXPECT_EQ(ledger.late_candidates().size(), 0u);
  EXPECT_EQ(ledger.ops.size(), 2u);
  ledger.cover_next_commit(12);
  // A lower id does not pull the coverage back: it stays at 12 in the drain below.
  ledger.cover_next_commit(9);
  const DrainedOps drained = ledger.drain();
  EXPECT_EQ(drained.ops.size(), 2u);
  EXPECT_EQ(drained.received_op_id, 12u);
  EXPECT_EQ(drained.next_commit_covers, 12u);
  EXPECT_TRUE(ledger.ops.empty() && ledger.hints.empty());
  // Put back, an operation is recorded again as it was.
  ledger.requeue(drained.ops);
  EXPECT_EQ(ledger.ops, drained.ops);
  // The merged hints are rebuilt along with the operations, so f3 and f4 are both there again
  // after the drain emptied them.
  EXPECT_EQ(ledger.hints.paths().size(), 2u);
}

// Past the cap the merged paths are gone; each operation keeps a few of its own, with the mark
// that the rest are not known, so that a commit's trees can still show it.
TEST(OpLedger, PastTheCapAnOperationKeepsOnlyAFewOfItsPaths) {
  OpLedger ledger(2);
  ledger.record(1, invalidations({"a"}));
  std::vector<std::string> many;
  // Two paths more than the limit make the cut visible: with just one more, an uncut list would
  // have the same size as a cut one, kWitnessPaths + 1, once the mark is added.
  for (std::size_t i = 0; i < kWitnessPaths + 2; ++i) many.push_back("m/" + std::to_string(i));
  ledger.record(2, invalidations(many));
  EXPECT_TRUE(ledger.hints.overflowed());
  // The operation recorded before the overflow keeps its complete list; only the one that passed
  // the cap is cut.
  EXPECT_EQ(ledger.ops.at(1), (OpInvalidations{{"a", false}}));
  const OpInvalidations& kept = ledger.ops.at(2);
  EXPECT_EQ(kept.size(), kWitnessPaths + 1);
  EXPECT_EQ(kept.front().first, "m/0");
  EXPECT_FALSE(unknown_paths(ledger.ops.at(1)));
  EXPECT_TRUE(unknown_paths(kept));
  const DrainedOps drained = ledger.drain();
  EXPECT_TRUE(drained.overflowed);
  // The two marks differ: operation 2 lost some of its paths, so the loss reaches 2, but no
  // operation was removed entirely, so the other stays 0.
  EXPECT_EQ(drained.lost_through, 2u);
  EXPECT_EQ(drained.dropped_through, 0u);
  // Put back for a later commit, it keeps the bringing in whole until a commit covers it.
  ledger.settle_lost(2);
  ledger.requeue({{2, kept}});
  EXPECT_EQ(ledger.lost_through, 2u);
  EXPECT_TRUE(ledger.drain().overflowed);
}

TEST(OpLedger, PastTheCapTooManyOperationsAreDroppedWhole) {
  OpLedger ledger(1);
  // Goes one operation past kMaxKeptOps. The size afterwards is strictly below that limit, so at
  // least two operations were dropped together, not just the surplus one.
  for (std::uint64_t id = 1; id <= kMaxKeptOps + 1; ++id) {
    ledger.record(id, invalidations({"p" + std::to_string(id)}));
  }
  EXPECT_TRUE(ledger.ops.size() < kMaxKeptOps);
  const DrainedOps drained = ledger.drain();
  EXPECT_TRUE(drained.overflowed);
  EXPECT_GT(drained.dropped_through, 0u);
  // Settling through the highest recorded id clears both marks; the drain before it reports them
  // but does not stand in for this step.
  ledger.settle_lost(kMaxKeptOps + 1);
  EXPECT_EQ(ledger.dropped_through, 0u);
  EXPECT_EQ(ledger.lost_through, 0u);
}

}  // namespace
}  // namespace tulv::sync
