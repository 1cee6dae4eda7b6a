/*
 * Checks a single-use channel whose two ends, a sender and a receiver, may live on different
 * threads. A value goes in once through send and comes out once through recv or try_recv. The
 * cases vary which end disappears first, whether a stop token ends the wait, and whether the ready
 * callback is registered before or after the outcome. Where ownership matters, a shared pointer's
 * use count shows whether the channel still holds the value.
 */
#include "util/oneshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tulv::util {
namespace {

TEST(Oneshot, ValueSentIsReceivedOnce) {
  auto [tx, rx] = oneshot<std::unique_ptr<std::string>>();
  EXPECT_EQ(rx.try_recv().error(), OneshotError::Empty);
  EXPECT_FALSE(rx.ready());
  EXPECT_TRUE(tx.send(std::make_unique<std::string>("hello")));
  EXPECT_TRUE(rx.ready());
  auto v = rx.recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, "hello");
  EXPECT_EQ(rx.try_recv().error(), OneshotError::SenderDropped) << "the value was taken twice";
  EXPECT_FALSE(tx.send(std::make_unique<std::string>("again")));
}

TEST(Oneshot, ReceiverSeesADroppedSender) {
  auto [tx, rx] = oneshot<int>();
  // The thread owns the closure and with it the sender, which is destroyed once the empty body is
  // over. recv may already be waiting by then or start afterwards; SenderDropped is expected
  // either way.
  std::thread t([tx = std::move(tx)] {});
  EXPECT_EQ(rx.recv().error(), OneshotError::SenderDropped);
  t.join();
}

TEST(Oneshot, SendToADroppedReceiverFailsAndDropsTheValue) {
  auto [tx, rx] = oneshot<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(7);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.receiver_gone());
  EXPECT_FALSE(tx.send(value));
  EXPECT_EQ(value.use_count(), 1) << "the channel kept a value nobody can read";
}

TEST(Oneshot, UnreadValueIsReleasedWithTheReceiver) {
  auto value = std::make_shared<int>(7);
  {
    auto [tx, rx] = oneshot<std::shared_ptr<int>>();
    EXPECT_TRUE(tx.send(value));
    EXPECT_EQ(value.use_count(), 2);
  }
  EXPECT_EQ(value.use_count(), 1);
}

TEST(Oneshot, StopEndsABlockedRecv) {
  auto [tx, rx] = oneshot<int>();
  std::stop_source stop;
  std::thread t(
      [&, &rx = rx] { EXPECT_EQ(rx.recv(stop.get_token()).error(), OneshotError::Stopped); });
  stop.request_stop();
  t.join();
  EXPECT_TRUE(tx.send(1)) << "a stopped recv must leave the channel usable";
  EXPECT_EQ(rx.recv().value(), 1);
}

TEST(Oneshot, OnReadyRunsExactlyOnce) {
  struct Case {
    const char* name;
    bool register_first;
    bool send;  // else the sender is dropped
  };
  const Case kCases[] = {
      {"registered then sent", true, true},
      {"sent then registered", false, true},
      {"registered then sender dropped", true, false},
      {"sender dropped then registered", false, false},
  };
  for (const auto& c : kCases) {
    auto [tx, rx] = oneshot<int>();
    int calls = 0;
    // After a send the sender stays alive inside finish until the iteration ends, so calls is
    // checked before its destruction. The other branch moves it into a local that dies at the
    // brace.
    auto finish = [&, tx = std::move(tx)]() mutable {
      if (c.send) {
        tx.send(5);
      } else {
        auto gone = std::move(tx);
      }
    };
    if (c.register_first) rx.on_ready([&] { ++calls; });
    finish();
    if (!c.register_first) rx.on_ready([&] { ++calls; });
    EXPECT_EQ(calls, 1) << c.name;
    auto r = rx.try_recv();
    EXPECT_EQ(r.has_value(), c.send) << c.name;
  }
}

TEST(Oneshot, ConcurrentSendAndDropRace) {
  constexpr int kRounds = 300;
  std::atomic<int> delivered{0}, lost{0};
  for (int i = 0; i < kRounds; ++i) {
    auto [tx, rx] = oneshot<int>();
    std::atomic<int> ready_calls{0};
    rx.on_ready([&] { ++ready_calls; });
    std::thread sender([tx = std::move(tx), i]() mutable { tx.send(i); });
    if (i % 2 == 0) {
      auto r = rx.recv();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, i);
      ++delivered;
    } else {
      auto gone = std::move(rx);  // races the send
      ++lost;
    }
    sender.join();
    // The join comes first because the callback may run on the sender's thread and writes to this
    // round's counter. Zero is accepted, as odd rounds may drop the receiver before the send.
    EXPECT_LE(ready_calls.load(), 1);
  }
  EXPECT_EQ(delivered + lost, kRounds);
}

}  // namespace
}  // namespace tulv::util
