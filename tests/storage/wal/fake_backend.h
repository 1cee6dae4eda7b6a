#pragma once

// A stand-in for the inode layer behind the write buffer: serves seeds from a map, counts every
// call, can hold uploads until the test lets them go, can fail uploads, records the losses the
// buffer reports, can act as if the inode layer were gone, and can run a test's hook inside `pin`
// (as an eviction racing a write would) or inside a pin's release.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/wal_backend.h"
#include "util/log.h"

namespace tulv::storage::testing {

inline client::Oid oid(std::uint8_t n) {
  client::Oid::Bytes b{};
  b[0] = n;
  return client::Oid(b);
}

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

class FakeBackend : public WalBackend {
 public:
  struct Upload {
    std::uint64_t ino;
    std::vector<std::uint8_t> content;
    client::Attempts attempts = client::Attempts::Retried;
  };

  class Pin : public WalPin {
   public:
    explicit Pin(FakeBackend* b) : b_(b) {}
    ~Pin() override {
      std::function<void()> hook;
      {
        std::lock_guard lock(b_->mu_);
        --b_->live_pins_;
        hook = std::exchange(b_->on_unpin_, nullptr);
      }
      if (hook) hook();
    }

   private:
    FakeBackend* b_;
  };

  std::expected<Seed, FsError> seed(std::uint64_t ino) override {
    std::lock_guard lock(mu_);
    if (gone_) return std::unexpected(FsError::internal(kBackendGoneText));
    ++seed_calls_;
    auto it = stored_.find(ino);
    if (it == stored_.end()) return Seed{{}, client::Oid()};
    return Seed{it->second.first, it->second.second};
  }

  std::expected<client::Oid, FsError> base_oid(std::uint64_t ino) override {
    std::lock_guard lock(mu_);
    if (gone_) return std::unexpected(FsError::internal(kBackendGoneText));
    ++base_oid_calls_;
    auto it = stored_.find(ino);
    return it == stored_.end() ? client::Oid() : it->second.second;
  }

  WalPinPtr pin(std::uint64_t ino) override {
    std::function<void(std::uint64_t)> hook;
    {
      std::lock_guard lock(mu_);
      if (gone_) return nullptr;
      ++live_pins_;
      hook = std::exchange(on_pin_, nullptr);
    }
    auto pin = std::make_unique<Pin>(this);
    if (hook) hook(ino);
    return pin;
  }

  std::expected<client::Oid, FsError> upload(std::uint64_t ino, WalSnapshot content,
                                             client::Attempts attempts) override {
    TULV_DEBUG("tulv_test::fake_backend", "uploading", {"ino", ino});
    std::unique_lock lock(mu_);
    if (gone_) return std::unexpected(FsError::internal(kBackendGoneText));
    uploads_.push_back({ino, {content.begin(), content.end()}, attempts});
    const int index = ++uploads_started_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ >= index || !hold_; });
    if (fail_) return std::unexpected(*fail_);
    client::Oid stored = oid(static_cast<std::uint8_t>(100 + uploads_.size()));
    stored_[ino] = {{content.begin(), content.end()}, stored};
    return stored;
  }

  void content_dropped(std::uint64_t ino) override {
    std::lock_guard lock(mu_);
    dropped_.push_back(ino);
  }
  // The inodes the buffer reported as having lost writes, in order.
  std::vector<std::uint64_t> dropped() const { return locked(dropped_); }

  std::uint64_t order_key(std::uint64_t ino) override {
    std::lock_guard lock(mu_);
    auto it = order_keys_.find(ino);
    return it == order_keys_.end() ? ino : it->second;
  }
  // Makes `ino`'s uploads keep order with those of every inode given the same key, as one file
  // under two numbers.
  void set_order_key(std::uint64_t ino, std::uint64_t key) {
    std::lock_guard lock(mu_);
    order_keys_[ino] = key;
  }

  // What the service holds for an inode before the buffer sees it.
  void set_stored(std::uint64_t ino, std::string_view content, client::Oid id) {
    std::lock_guard lock(mu_);
    stored_[ino] = {bytes(content), id};
  }
  // Holds every upload until `release_uploads`.
  void hold_uploads() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void release_uploads() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  // Lets exactly one more held upload finish.
  void release_one() {
    {
      std::lock_guard lock(mu_);
      ++released_;
    }
    cv_.notify_all();
  }
  void wait_uploads_started(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return uploads_started_ >= n; });
  }
  void fail_uploads(std::optional<FsError> error) {
    std::lock_guard lock(mu_);
    fail_ = std::move(error);
  }
  // Runs `hook` (with no lock of the backend held) inside the next `pin` call only.
  void on_next_pin(std::function<void(std::uint64_t)> hook) {
    std::lock_guard lock(mu_);
    on_pin_ = std::move(hook);
  }
  // Runs `hook` (with no lock of the backend held) inside the next release of a pin only.
  void on_next_unpin(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    on_unpin_ = std::move(hook);
  }
  void set_gone() {
    std::lock_guard lock(mu_);
    gone_ = true;
  }

  int seed_calls() const { return locked(seed_calls_); }
  int base_oid_calls() const { return locked(base_oid_calls_); }
  int live_pins() const { return locked(live_pins_); }
  // The content the last finished upload left at the service.
  std::vector<std::uint8_t> stored(std::uint64_t ino) const {
    std::lock_guard lock(mu_);
    auto it = stored_.find(ino);
    return it == stored_.end() ? std::vector<std::uint8_t>{} : it->second.first;
  }
  std::vector<Upload> uploads() const {
    std::lock_guard lock(mu_);
    return uploads_;
  }

 private:
  template <typename T>
  T locked(const T& v) const {
    std::lock_guard lock(mu_);
    return v;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, std::pair<std::vector<std::uint8_t>, client::Oid>> stored_;  // mu_
  std::vector<Upload> uploads_;                        // guarded by mu_
  std::vector<std::uint64_t> dropped_;                 // guarded by mu_
  std::map<std::uint64_t, std::uint64_t> order_keys_;  // guarded by mu_
  std::optional<FsError> fail_;                        // guarded by mu_
  std::function<void(std::uint64_t)> on_pin_;          // guarded by mu_
  std::function<void()> on_unpin_;                     // guarded by mu_
  bool hold_ = false;                                  // guarded by mu_
  bool gone_ = false;                                  // guarded by mu_
  int uploads_started_ = 0;                            // guarded by mu_
  int released_ = 0;                                   // guarded by mu_
  int seed_calls_ = 0;                                 // guarded by mu_
  int base_oid_calls_ = 0;                             // guarded by mu_
  int live_pins_ = 0;                                  // guarded by mu_
};

}  // namespace tulv::storage::testing
