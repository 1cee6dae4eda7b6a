/*
 * Drives WatcherState, which pairs each next() call with one event from a util::Broadcast channel,
 * or with none once the state is closed or the channel has ended. A test subscribes a state,
 * passes it completions, then sends, closes or destroys the channel and checks who was told what.
 * Answers records every completion with its call number, so that both order and pairing can be
 * compared. Outside the threaded test a completion has run by the time the send, next or close
 * that triggers it returns, so the tests assert straight away without waiting.
 */
#include "path/watcher_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tulv::path {
namespace {

using inode::WatchEvent;

WatchEvent ev(int i) { return WatchEvent{"/o/r/" + std::to_string(i), false}; }

// What the waiters of one watcher were completed with, in completion order, by index of call.
class Answers {
 public:
  // The returned completion holds a raw pointer to this object, so Answers has to outlive any
  // waiter that may still be run.
  WatcherState::Waiter waiter(int call) {
    return [this, call](std::optional<WatchEvent> e) {
      std::lock_guard lock(mu_);
      got_.push_back({call, std::move(e)});
    };
  }
  std::vector<std::pair<int, std::optional<WatchEvent>>> got() const {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<int, std::optional<WatchEvent>>> got_;  // guarded by mu_
};

TEST(WatcherState, PendingWaitersAreCompletedByThePublisherInCallOrder) {
  util::Broadcast<WatchEvent> channel(inode::kWatchChannelSlots);
  auto state = std::make_shared<WatcherState>(channel.subscribe());
  Answers answers;
  for (int i = 0; i < 3; ++i) state->next(answers.waiter(i));
  EXPECT_TRUE(answers.got().empty()) << "no event yet: the waiters stay queued";
  // Each send completes the oldest queued waiter, so call 0 gets ev(0), call 1 gets ev(1) and call
  // 2 gets ev(2).
  for (int i = 0; i < 3; ++i) channel.send(ev(i));
  auto got = answers.got();
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].first, i);
    EXPECT_EQ(got[i].second, ev(i));
  }
}

TEST(WatcherState, AWaiterMayAskForTheNextEventFromInsideItsCompletion) {
  util::Broadcast<WatchEvent> channel(8);
  auto state = std::make_shared<WatcherState>(channel.subscribe());
  std::vector<WatchEvent> seen;
  // A named std::function rather than auto, because the lambda has to capture itself by reference
  // in order to pass itself on.
  std::function<void(std::optional<WatchEvent>)> again = [&](std::optional<WatchEvent> e) {
    if (!e) return;
    seen.push_back(*e);
    // Stops asking after the third event, so no waiter is left queued when the locals it refers to
    // are destroyed.
    if (seen.size() < 3) state->next(again);
  };
  state->next(again);
  for (int i = 0; i < 3; ++i) channel.send(ev(i));
  EXPECT_EQ(seen, (std::vector<WatchEvent>{ev(0), ev(1), ev(2)}));
}

// A waiter runs with neither the state's lock nor the channel's held: from inside its completion
// it may publish, ask for more and close the watcher.
TEST(WatcherState, WaitersRunWithNoLockHeld) {
  util::Broadcast<WatchEvent> channel(8);
  auto state = std::make_shared<WatcherState>(channel.subscribe());
  Answers answers;
  state->next([&](std::optional<WatchEvent> e) {
    ASSERT_EQ(e, ev(1));
    state->next(answers.waiter(1));
    channel.send(ev(2));  // the publisher's own thread, inside its send of ev(1)
    // Queued after call 1 has already taken ev(2), so this waiter is still pending when close()
    // runs below and is settled with none.
    state->next([&](std::optional<WatchEvent> e) {
      EXPECT_EQ(e, std::nullopt);
      EXPECT_TRUE(state->closed());
      // The state is closed by now, so this call is answered at once instead of being queued.
      state->next(answers.waiter(3));
    });
    state->close();
  });
  channel.send(ev(1));
  auto got = answers.got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::pair(1, std::optional(ev(2))));
  EXPECT_EQ(got[1], std::pair(3, std::optional<WatchEvent>()));
}

TEST(WatcherState, ALaggingSubscriptionSkipsTheOverwrittenEvents) {
  util::Broadcast<WatchEvent> channel(inode::kWatchChannelSlots);
  auto state = std::make_shared<WatcherState>(channel.subscribe());
  // Nothing reads during the sends. With ev(477) as the first answer, 1500 - 477 + 1 = 1024 newest
  // events were still held and ev(1) to ev(476) had been overwritten.
  for (int i = 1; i <= 1500; ++i) channel.send(ev(i));
  Answers answers;
  state->next(answers.waiter(0));
  state->next(answers.waiter(1));
  auto got = answers.got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second, ev(477));
  EXPECT_EQ(got[1].second, ev(478));
}

TEST(WatcherState, CloseSettlesPendingWaitersAndEveryLaterOneWithNone) {
  util::Broadcast<WatchEvent> channel(8);
  auto state = std::make_shared<WatcherState>(channel.subscribe());
  Answers answers;
  state->next(answers.waiter(0));
  state->next(answers.waiter(1));
  state->close();
  channel.send(ev(1));
  state->next(answers.waiter(2));
  // A repeated close must not settle anyone again; a second completion would break the count of
  // three below.
  state->close();
  auto got = answers.got();
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].first, i);
    EXPECT_EQ(got[i].second, std::nullopt);
  }
  EXPECT_TRUE(state->closed());
}

TEST(WatcherState, TheEndOfTheChannelAnswersNoneAfterWhatWasLeft) {
  // Held by pointer so that the channel can be ended while the state lives on.
  auto channel = std::make_unique<util::Broadcast<WatchEvent>>(8);
  auto state = std::make_shared<WatcherState>(channel->subscribe());
  channel->send(ev(1));
  Answers answers;
  state->next(answers.waiter(0));
  state->next(answers.waiter(1));
  // Call 0 took the buffered ev(1) already; ending the channel is what releases call 1, still
  // waiting, with none.
  channel.reset();
  state->next(answers.waiter(2));
  auto got = answers.got();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].second, ev(1));
  EXPECT_EQ(got[1].second, std::nullopt);
  EXPECT_EQ(got[2].second, std::nullopt);
}

TEST(WatcherState, ConcurrentPublishersAndCallersPairEveryCallWithOneEvent) {
  constexpr int kEvents = 4000;
  // One slot per event: even if the publisher finishes before the first next(), nothing is
  // overwritten, and no skipped event can shift the pairing.
  util::Broadcast<WatchEvent> channel(kEvents);
  auto state = std::make_shared<WatcherState>(channel.subscribe());
  Answers answers;
  std::thread publisher([&] {
    for (int i = 0; i < kEvents; ++i) channel.send(ev(i));
  });
  for (int i = 0; i < kEvents; ++i) state->next(answers.waiter(i));
  publisher.join();
  auto got = answers.got();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kEvents));
  // Completions may interleave across threads, but call i always gets event i.
  std::vector<std::optional<WatchEvent>> by_call(kEvents);
  // Indexing by call undoes the interleaving. As there are exactly kEvents answers, a call
  // answered twice would leave another slot at nullopt and fail the loop below.
  for (auto& [call, e] : got) by_call[call] = e;
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(by_call[i], ev(i)) << "call " << i;
}

TEST(WatcherState, AStateDroppedWithAWakeUpRegisteredIsNotTouchedByALaterSend) {
  util::Broadcast<WatchEvent> channel(8);
  auto keep = channel.subscribe();  // the channel keeps a receiver, so the send is not dropped
  Answers answers;
  {
    // The block drops the only reference to the state while call 0 is still queued.
    auto state = std::make_shared<WatcherState>(channel.subscribe());
    state->next(answers.waiter(0));
  }
  // One receiver is counted, the one in keep; the dropped state's subscription no longer is.
  EXPECT_EQ(channel.send(ev(1)), 1u);
  EXPECT_TRUE(answers.got().empty());
}

}  // namespace
}  // namespace tulv::path
