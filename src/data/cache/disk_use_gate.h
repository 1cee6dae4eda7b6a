#pragma once

// The gate between a cache's disk part and the cache's close. Every operation that may reach the
// disk part passes it (`Use`) and holds it until done; a close shuts it, so that later operations
// keep off the disk part, and then waits until the operations already through it have left. An
// operation never waits on the gate: passing it is two atomic operations, and a shut gate only
// turns the operation away. Only the close waits, on its own thread.
//
// Thread-safety: any thread. Lifetime: shared by the cache and by threads that finish its work
// after the call that started them returned (deferred disk writes), which hold a `Use` of it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace tulv::data {

class DiskUseGate {
 public:
  // A pass through the gate: `admitted()` when the gate was open; the pass is then held until
  // destroyed or moved from.
  class Use {
   public:
    Use() = default;
    explicit Use(std::shared_ptr<DiskUseGate> gate);
    Use(Use&& other) noexcept : gate_(std::move(other.gate_)) {}
    Use& operator=(Use&&) = delete;
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use();
    bool admitted() const { return gate_ != nullptr; }

   private:
    std::shared_ptr<DiskUseGate> gate_;  // null when not admitted
  };

  bool shut() const { return shut_.load(); }

  // Shuts the gate; true for the first call only.
  bool shut_once() { return !shut_.exchange(true); }

  // Waits until every admitted use has left. Meant for a shut gate, on a thread that holds none.
  void wait_for_uses();

 private:
  bool enter();
  void leave();

  // Entering raises the count before it reads the flag, and shutting sets the flag before the
  // count is read (both sequentially consistent): a use either sees the gate shut, or is counted
  // by the waiter.
  std::atomic<std::size_t> uses_{0};
  std::atomic<bool> shut_{false};
  std::mutex mu_;  // orders the last leaver's notification against the waiter's check
  std::condition_variable left_;
};

}  // namespace tulv::data
