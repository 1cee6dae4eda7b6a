/*
 * Checks a channel that delivers messages to several receivers through a ring of fixed capacity,
 * where a slow receiver loses the oldest messages instead of holding up the sender. The tests
 * follow a message from send() through the ring to a read by try_recv(), a blocking recv() or a
 * callback set with wait_async(). Single-threaded cases pin down counts, order, skipping, how
 * waits end and when messages are released. The last tests add threads, ending with a stress run
 * that balances received and skipped messages against those sent.
 */
#include "util/broadcast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tulv::util {
namespace {

// Reads until try_recv() gives an error and discards which one it was, so a caller that must tell
// Empty from Ended calls try_recv() once more.
template <class T>
std::vector<T> drain(BroadcastReceiver<T>& rx) {
  std::vector<T> out;
  while (auto v = rx.try_recv()) out.push_back(*v);
  return out;
}

TEST(Broadcast, EveryReceiverGetsEveryLaterMessageInOrder) {
  Broadcast<std::string> tx(8);
  auto a = tx.subscribe();
  // send() returns how many receivers the message went to; `b` does not exist yet and will not see
  // "one".
  EXPECT_EQ(tx.send("one"), 1u);
  auto b = tx.subscribe();
  EXPECT_EQ(tx.send("two"), 2u);
  EXPECT_EQ(tx.send("three"), 2u);
  EXPECT_EQ(drain(a), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(drain(b), (std::vector<std::string>{"two", "three"}));
  EXPECT_EQ(a.try_recv().error(), BroadcastError::Empty);
}

TEST(Broadcast, SendWithoutReceiversIsDropped) {
  Broadcast<int> tx(4);
  EXPECT_EQ(tx.send(1), 0u);
  { auto gone = tx.subscribe(); }
  EXPECT_EQ(tx.send(2), 0u) << "a destroyed receiver still counted";
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.try_recv().error(), BroadcastError::Empty);
  EXPECT_EQ(tx.send(3), 1u);
  EXPECT_EQ(drain(rx), std::vector<int>{3});
}

TEST(Broadcast, LaggingReceiverSilentlySkipsToTheOldestHeldMessage) {
  struct Case {
    std::size_t capacity;
    int sends;
    int first;  // 1-based number of the first message received
  };
  // With capacity 1024 and 1500 sends, the ring holds the last 1024, so reading starts at 1500 -
  // 1024 + 1 = 477 and 476 are skipped. {1024, 1024, 1} just fits, one more send loses the first
  // message, and {3, 2, 1} never fills the ring.
  const Case kCases[] = {{1024, 1500, 477}, {1024, 1024, 1}, {1024, 1025, 2}, {1, 3, 3}, {3, 2, 1}};
  for (const auto& c : kCases) {
    Broadcast<int> tx(c.capacity);
    auto rx = tx.subscribe();
    for (int i = 1; i <= c.sends; ++i) tx.send(i);
    auto got = drain(rx);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), c.first) << "capacity " << c.capacity << ", " << c.sends << " sends";
    EXPECT_EQ(got.back(), c.sends);
    EXPECT_EQ(got.size(), static_cast<std::size_t>(c.sends - c.first + 1));
    EXPECT_EQ(rx.skipped(), static_cast<std::uint64_t>(c.first - 1));
  }
}

TEST(Broadcast, SkippingResumesInOrderAfterARead) {
  Broadcast<int> tx(4);
  auto rx = tx.subscribe();
  // Six sends into four slots leave 3 to 6, so two are skipped before the first read.
  for (int i = 1; i <= 6; ++i) tx.send(i);
  EXPECT_EQ(rx.try_recv().value(), 3);
  for (int i = 7; i <= 9; ++i) tx.send(i);  // overwrites 4 and 5 before they are read
  EXPECT_EQ(drain(rx), (std::vector<int>{6, 7, 8, 9}));
  // Messages 1 and 2, then 4 and 5: the count adds up over separate lags.
  EXPECT_EQ(rx.skipped(), 4u);
}

TEST(Broadcast, EndGivesReceiversWhatIsLeftThenEnded) {
  for (bool explicit_close : {false, true}) {
    auto tx = std::make_unique<Broadcast<int>>(4);
    auto rx = tx->subscribe();
    // A copy is a second handle on the same channel, so resetting `tx` below must not end it.
    Broadcast<int> copy = *tx;
    tx->send(1);
    tx->send(2);
    tx.reset();
    EXPECT_EQ(copy.send(3), 1u) << "the channel ended while a sender copy was alive";
    if (explicit_close) {
      copy.close();
      EXPECT_EQ(copy.send(4), 0u);
    } else {
      // `copy` itself lives until the end of the loop body, so the Ended result below also shows
      // that a moved-from handle no longer keeps the channel open.
      Broadcast<int> last = std::move(copy);
      auto sink = std::move(last);  // the last handle dies at the end of this scope
    }
    EXPECT_EQ(drain(rx), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(rx.try_recv().error(), BroadcastError::Ended);
    EXPECT_EQ(rx.recv().error(), BroadcastError::Ended);
    // Subscribing again after the end gives a receiver that reports Ended at once instead of
    // waiting for messages that cannot come.
    auto late = rx.resubscribe();
    EXPECT_EQ(late.try_recv().error(), BroadcastError::Ended);
  }
}

TEST(Broadcast, WaiterCompletesExactlyOnceWhateverEndsTheWait) {
  enum class Trigger { Send, EndChannel, CloseReceiver, DestroyReceiver, Cancel, Replace };
  struct Case {
    const char* name;
    Trigger trigger;
    BroadcastWake expected;
  };
  const Case kCases[] = {
      {"send", Trigger::Send, BroadcastWake::Ready},
      {"end of channel", Trigger::EndChannel, BroadcastWake::Ready},
      {"receiver closed", Trigger::CloseReceiver, BroadcastWake::Closed},
      {"receiver destroyed", Trigger::DestroyReceiver, BroadcastWake::Closed},
      {"cancel_wait", Trigger::Cancel, BroadcastWake::Cancelled},
      {"replaced by a new waiter", Trigger::Replace, BroadcastWake::Cancelled},
  };
  for (const auto& c : kCases) {
    auto tx = std::make_unique<Broadcast<int>>(4);
    auto rx = std::make_unique<BroadcastReceiver<int>>(tx->subscribe());
    std::vector<BroadcastWake> wakes;
    rx->wait_async([&](BroadcastWake w) { wakes.push_back(w); });
    EXPECT_TRUE(wakes.empty()) << c.name << ": completed before anything happened";
    switch (c.trigger) {
      case Trigger::Send:
        tx->send(1);
        break;
      case Trigger::EndChannel:
        // `tx` is the sole handle, so this ends the channel. The waiter gets Ready, not Closed,
        // because its receiver is still open and can read on to find Ended.
        tx.reset();
        break;
      case Trigger::CloseReceiver:
        rx->close();
        break;
      case Trigger::DestroyReceiver:
        rx.reset();
        break;
      case Trigger::Cancel:
        EXPECT_TRUE(rx->cancel_wait());
        break;
      case Trigger::Replace:
        // A receiver holds one waiter at a time: setting this one completes the first as
        // Cancelled.
        rx->wait_async([](BroadcastWake) {});
        break;
    }
    // Whatever happens next must not complete the waiter a second time.
    if (tx) tx->send(2);
    if (rx) rx->close();
    tx.reset();
    ASSERT_EQ(wakes.size(), 1u) << c.name;
    EXPECT_EQ(wakes[0], c.expected) << c.name;
  }
}

TEST(Broadcast, WaiterRunsAtOnceWhenTheWaitIsAlreadyOver) {
  Broadcast<int> tx(4);
  auto rx = tx.subscribe();
  tx.send(1);
  std::vector<BroadcastWake> wakes;
  // The message is already held, so the callback runs inside wait_async() and `wakes` can be
  // checked on the next line.
  rx.wait_async([&](BroadcastWake w) { wakes.push_back(w); });
  ASSERT_EQ(wakes, std::vector<BroadcastWake>{BroadcastWake::Ready});
  EXPECT_EQ(rx.try_recv().value(), 1);
  rx.close();
  rx.wait_async([&](BroadcastWake w) { wakes.push_back(w); });
  EXPECT_EQ(wakes.back(), BroadcastWake::Closed);
  EXPECT_EQ(rx.try_recv().error(), BroadcastError::Closed);
  // Both waiters have completed, so there is nothing left to cancel.
  EXPECT_FALSE(rx.cancel_wait());
}

TEST(Broadcast, WaiterMayReadFromInsideItsCallback) {
  Broadcast<int> tx(4);
  auto rx = tx.subscribe();
  std::vector<int> got;
  // The callback reads from the same receiver, so this would hang if send() ran it while holding a
  // lock that try_recv() needs.
  rx.wait_async([&](BroadcastWake) {
    while (auto v = rx.try_recv()) got.push_back(*v);
  });
  tx.send(5);
  EXPECT_EQ(got, std::vector<int>{5});
}

TEST(Broadcast, MessagesAreReleasedOnceEveryReceiverIsDoneWithThem) {
  Broadcast<std::shared_ptr<int>> tx(4);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  auto value = std::make_shared<int>(1);
  tx.send(value);
  // One reference here and one in the ring: two receivers share a single stored message.
  EXPECT_EQ(value.use_count(), 2);
  EXPECT_TRUE(a.try_recv().has_value());
  EXPECT_EQ(value.use_count(), 2) << "released before b read it";
  b.close();
  EXPECT_EQ(value.use_count(), 1) << "the channel kept a message nobody will read";
  // Only `a` is left and it does not read again, so the four sends below must push this message
  // out of the four slots.
  tx.send(value);
  for (int i = 0; i < 4; ++i) tx.send(std::make_shared<int>(0));  // overwrites it unread
  EXPECT_EQ(value.use_count(), 1);
}

TEST(Broadcast, BlockingRecvEndsOnMessageStopOrClose) {
  Broadcast<int> tx(4);
  auto rx = tx.subscribe();
  // The send may come before or after recv() starts to block; the result must be the same.
  std::thread sender([&] { tx.send(8); });
  EXPECT_EQ(rx.recv().value(), 8);
  sender.join();

  std::stop_source stop;
  std::thread stopper([&] { stop.request_stop(); });
  // The ring is empty and the channel open, so the stop request is the only thing that can end
  // this wait.
  EXPECT_EQ(rx.recv(stop.get_token()).error(), BroadcastError::Stopped);
  stopper.join();

  std::thread closer([&] { rx.close(); });
  EXPECT_EQ(rx.recv().error(), BroadcastError::Closed);
  closer.join();
}

// Two senders and four receivers (two blocking, two through waiters) on a tiny ring, so lag and
// skipping happen all the time. Each receiver must see each sender's messages in order, and what
// it received plus what it skipped must account for every message sent.
TEST(Broadcast, StressReceiversSeeOrderedMessagesAndAccountForLosses) {
  constexpr int kPerSender = 5000;
  Broadcast<std::pair<int, int>> tx(8);
  struct Result {
    std::uint64_t received = 0;
    std::uint64_t skipped = 0;
    int violations = 0;
  };
  // Sized before the threads start, so each thread writes its own element without a lock and no
  // element moves.
  std::vector<Result> results(4);
  std::vector<BroadcastReceiver<std::pair<int, int>>> receivers;
  // All receivers subscribe before a sender starts; otherwise messages sent earlier would be in
  // neither count.
  for (int r = 0; r < 4; ++r) receivers.push_back(tx.subscribe());
  std::vector<std::thread> threads;
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&, r] {
      auto& rx = receivers[r];
      auto& res = results[r];
      int last[2] = {-1, -1};
      auto take = [&](const std::pair<int, int>& m) {
        // `first` is the sender and `second` its running number. Gaps are allowed, since messages
        // get skipped, but a repeat or a step back is a violation.
        if (m.second <= last[m.first]) ++res.violations;
        last[m.first] = m.second;
        ++res.received;
      };
      while (true) {
        std::expected<std::pair<int, int>, BroadcastError> m;
        if (r % 2 == 0) {
          m = rx.recv();
        } else {
          m = rx.try_recv();
          if (!m && m.error() == BroadcastError::Empty) {
            std::mutex mu;
            std::condition_variable cv;
            bool woke = false;
            // A message may arrive between the Empty result and this call. The callback then runs
            // at once, so the wakeup is not lost.
            rx.wait_async([&](BroadcastWake) {
              // Notifying under the lock keeps the waiting thread from returning and destroying
              // `cv` while notify_one() still uses it.
              std::lock_guard lock(mu);
              woke = true;
              cv.notify_one();
            });
            std::unique_lock lock(mu);
            // The predicate covers a callback that ran before this wait began.
            cv.wait(lock, [&] { return woke; });
            continue;
          }
        }
        if (!m) {
          if (m.error() != BroadcastError::Ended) ++res.violations;
          break;
        }
        take(*m);
      }
      res.skipped = rx.skipped();
    });
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < 2; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) tx.send({s, i});
    });
  }
  for (auto& t : senders) t.join();
  // Closed only after both senders are joined, since a send after close() reaches nobody and would
  // leave the sum short of 2 * 5000 = 10000.
  tx.close();
  for (auto& t : threads) t.join();
  for (int r = 0; r < 4; ++r) {
    EXPECT_EQ(results[r].violations, 0) << "receiver " << r;
    EXPECT_EQ(results[r].received + results[r].skipped, 2u * kPerSender) << "receiver " << r;
  }
}

}  // namespace
}  // namespace tulv::util
