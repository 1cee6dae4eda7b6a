#include "storage/write_wal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "../test_dir.h"
#include "data/write_handle.h"
#include "fake_backend.h"
#include "util/log_capture.h"

namespace tulv::storage {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::FakeBackend;
using testing::oid;
using testing::TestDir;

class WriteWalTest : public ::testing::Test {
 protected:
  void SetUp() override { open_wal({}); }

  void open_wal(WalConfig::Hooks hooks) {
    wal_.reset();
    auto heap = EphemeralHeap::open(dir_ / "wal", 1 << 20);
    ASSERT_TRUE(heap) << heap.error().to_string();
    WalConfig config;
    config.dir = dir_ / "wal";
    config.chunk_size = 1 << 20;
    config.hooks = std::move(hooks);
    wal_ = WriteWal::create(std::move(*heap), config, backend_, clock_);
  }

  // Hooks that hold the `held`-th flush (counting from 1) between its copy and the ordering of
  // its upload, until `let_go` is set; `held_flush` is ready once it is held.
  WalConfig::Hooks hold_flush(int held) {
    WalConfig::Hooks hooks;
    hooks.before_upload_order = [this, held, go = let_go_.get_future().share()](std::uint64_t) {
      if (++flushes_ordered_ == held) {
        held_.set_value();
        go.wait();
      }
    };
    return hooks;
  }

  std::vector<std::uint8_t> read_all(std::uint64_t ino) {
    auto r = wal_->read(ino, 0, UINT32_MAX);
    return r ? *r : std::vector<std::uint8_t>{};
  }
  WalEntryState state(std::uint64_t ino) {
    auto s = wal_->entry_state(ino);
    EXPECT_TRUE(s) << "no entry for " << ino;
    return s.value_or(WalEntryState{});
  }

  TestDir dir_;
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
  std::shared_ptr<WriteWal> wal_;
  std::atomic<int> flushes_ordered_{0};
  std::promise<void> held_;
  std::future<void> held_flush_ = held_.get_future();
  std::promise<void> let_go_;
};

TEST_F(WriteWalTest, FirstWriteSeedsOnceThenBuffersDirtyAndPinned) {
  backend_->set_stored(7, "hello", oid(1));
  auto n = wal_->write(7, 5, bytes(" world"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 6u);
  ASSERT_TRUE(wal_->write(7, 0, bytes("J")));
  EXPECT_EQ(read_all(7), bytes("Jello world"));
  EXPECT_EQ(backend_->seed_calls(), 1);
  WalEntryState s = state(7);
  EXPECT_TRUE(s.dirty);
  EXPECT_TRUE(s.pinned);
  EXPECT_EQ(s.write_count, 2u);
  EXPECT_EQ(s.base_oid, oid(1));
  EXPECT_EQ(backend_->live_pins(), 1);
}

TEST_F(WriteWalTest, WritesPastEndZeroFillAndEmptyWriteStillExtends) {
  ASSERT_TRUE(wal_->write(1, 3, bytes("ab")));
  EXPECT_EQ(read_all(1), bytes(std::string("\0\0\0ab", 5)));
  auto n = wal_->write(2, 4, {});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(read_all(2), bytes(std::string(4, '\0')));
  EXPECT_TRUE(state(2).dirty);
  // A new file with no service entry starts empty with an all-zero base id.
  EXPECT_EQ(state(2).base_oid, client::Oid());
}

TEST_F(WriteWalTest, OffsetOverflowFailsAndChangesNothing) {
  auto r = wal_->write(3, UINT64_MAX - 1, bytes("abc"));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().fault());
  EXPECT_EQ(r.error().fault()->message(), "write offset overflow");
  EXPECT_EQ(wal_->entry_count(), 0u);
  EXPECT_EQ(backend_->seed_calls(), 0);
}

TEST_F(WriteWalTest, ReadsClipAndAbsentEntryReadsNone) {
  EXPECT_FALSE(wal_->read(9, 0, 10));
  backend_->set_stored(9, "abcdef", oid(2));
  ASSERT_TRUE(wal_->load_or_seed(9));
  EXPECT_FALSE(state(9).dirty);
  EXPECT_EQ(state(9).write_count, 0u);
  EXPECT_EQ(wal_->read(9, 2, 3), bytes("cde"));
  EXPECT_EQ(wal_->read(9, 4, 100), bytes("ef"));
  EXPECT_EQ(wal_->read(9, 6, 1), bytes(""));
  EXPECT_EQ(wal_->read(9, 60, 1), bytes(""));
}

TEST_F(WriteWalTest, TruncateToZeroNeverReadsContentButNonZeroSeedsFirst) {
  backend_->set_stored(4, "stored", oid(4));
  ASSERT_TRUE(wal_->truncate(4, 0));
  EXPECT_EQ(backend_->seed_calls(), 0);
  EXPECT_EQ(backend_->base_oid_calls(), 1);
  WalEntryState s = state(4);
  EXPECT_EQ(s.length, 0u);
  EXPECT_TRUE(s.dirty && s.pinned);
  EXPECT_EQ(s.write_count, 1u);
  EXPECT_EQ(s.base_oid, oid(4));

  backend_->set_stored(5, "stored", oid(5));
  ASSERT_TRUE(wal_->truncate(5, 3));
  EXPECT_EQ(backend_->seed_calls(), 1);
  EXPECT_EQ(read_all(5), bytes("sto"));
  ASSERT_TRUE(wal_->truncate(5, 5));
  EXPECT_EQ(read_all(5), bytes(std::string("sto\0\0", 5)));
  // An existing entry is emptied without asking the backend again.
  ASSERT_TRUE(wal_->truncate(5, 0));
  EXPECT_EQ(backend_->base_oid_calls(), 1);
  EXPECT_EQ(state(5).write_count, 3u);
  EXPECT_EQ(backend_->live_pins(), 2);
}

TEST_F(WriteWalTest, FlushUploadsSnapshotMarksCleanAndKeepsEntry) {
  ASSERT_TRUE(wal_->flush(1));  // no entry: nothing to do
  backend_->set_stored(1, "v1", oid(1));
  ASSERT_TRUE(wal_->load_or_seed(1));
  ASSERT_TRUE(wal_->flush(1));  // clean: nothing to do
  EXPECT_TRUE(backend_->uploads().empty());

  ASSERT_TRUE(wal_->write(1, 2, bytes("+")));
  log::CaptureSink sink;
  ASSERT_TRUE(wal_->flush(1));
  auto inside = sink.with_message("uploading");
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(inside[0].spans, std::vector<std::string>{"TulvLL::flush_stored_content"});
  auto uploads = backend_->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].content, bytes("v1+"));
  WalEntryState s = state(1);
  EXPECT_FALSE(s.dirty || s.pinned || s.in_flight);
  EXPECT_EQ(s.base_oid, oid(101));
  EXPECT_EQ(backend_->live_pins(), 0);
  // Later writes are served from the buffer without seeding again.
  ASSERT_TRUE(wal_->write(1, 0, bytes("V")));
  EXPECT_EQ(read_all(1), bytes("V1+"));
  EXPECT_EQ(backend_->seed_calls(), 1);
}

TEST_F(WriteWalTest, FailedUploadLeavesEntryDirtyAndPinned) {
  ASSERT_TRUE(wal_->write(2, 0, bytes("x")));
  auto dirty_since = state(2).dirty_since;
  backend_->fail_uploads(FsError(FsError::StaleWrite{}));
  clock_->advance(1s);
  auto r = wal_->flush(2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug_string(), "Backend(StaleWrite)");
  WalEntryState s = state(2);
  EXPECT_TRUE(s.dirty && s.pinned);
  EXPECT_FALSE(s.in_flight);
  EXPECT_EQ(s.dirty_since, dirty_since);
  backend_->fail_uploads(std::nullopt);
  ASSERT_TRUE(wal_->flush(2));
  EXPECT_FALSE(state(2).dirty);
}

TEST_F(WriteWalTest, WriteDuringUploadKeepsEntryDirtyWithOldBase) {
  backend_->set_stored(3, "abc", oid(3));
  ASSERT_TRUE(wal_->write(3, 3, bytes("d")));
  backend_->hold_uploads();
  auto flushing = std::async(std::launch::async, [&] { return wal_->flush(3); });
  backend_->wait_uploads_started(1);
  EXPECT_TRUE(state(3).in_flight);
  ASSERT_TRUE(wal_->write(3, 4, bytes("e")));
  // The sweeper's kind of flush does not wait for the running upload.
  ASSERT_TRUE(wal_->flush_unless_in_flight(3));
  EXPECT_EQ(backend_->uploads().size(), 1u);
  backend_->release_uploads();
  ASSERT_TRUE(flushing.get());
  WalEntryState s = state(3);
  EXPECT_TRUE(s.dirty && s.pinned);
  EXPECT_FALSE(s.in_flight);
  EXPECT_EQ(s.base_oid, oid(3));
  EXPECT_EQ(backend_->uploads()[0].content, bytes("abcd"));
}

// A caller's flush that meets a running upload waits for it and then sends what it missed.
TEST_F(WriteWalTest, CallerFlushWaitsForRunningUploadThenFlushesAgain) {
  ASSERT_TRUE(wal_->write(6, 0, bytes("one")));
  backend_->hold_uploads();
  auto first = std::async(std::launch::async, [&] { return wal_->flush_unless_in_flight(6); });
  backend_->wait_uploads_started(1);
  ASSERT_TRUE(wal_->write(6, 3, bytes("two")));
  auto second = std::async(std::launch::async, [&] { return wal_->flush(6); });
  backend_->release_one();
  ASSERT_TRUE(first.get());
  backend_->wait_uploads_started(2);
  backend_->release_one();
  ASSERT_TRUE(second.get());
  auto uploads = backend_->uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].content, bytes("one"));
  EXPECT_EQ(uploads[1].content, bytes("onetwo"));
  EXPECT_FALSE(state(6).dirty);
  EXPECT_EQ(backend_->live_pins(), 0);
}

// A flush that has ended must not clear the mark of the next flush of the entry: with the mark
// gone, a third flush would upload beside the second, and the older of the two contents could
// reach the service last while the entry reads as clean.
TEST_F(WriteWalTest, EndedFlushLeavesTheNextFlushInFlight) {
  ASSERT_TRUE(wal_->write(4, 0, bytes("a")));
  std::promise<void> unpinning;
  std::promise<void> let_go;
  backend_->on_next_unpin([&, go = let_go.get_future().share()] {
    unpinning.set_value();
    go.wait();
  });
  // Its upload succeeds; it then stays in the release of the entry's pin until let go.
  auto first = std::async(std::launch::async, [&] { return wal_->flush(4); });
  unpinning.get_future().wait();
  ASSERT_TRUE(wal_->write(4, 1, bytes("b")));
  backend_->hold_uploads();
  auto second = std::async(std::launch::async, [&] { return wal_->flush(4); });
  backend_->wait_uploads_started(2);
  let_go.set_value();
  ASSERT_TRUE(first.get());
  EXPECT_TRUE(state(4).in_flight);
  auto third = std::async(std::launch::async, [&] { return wal_->flush_unless_in_flight(4); });
  backend_->release_uploads();
  ASSERT_TRUE(second.get());
  ASSERT_TRUE(third.get());
  EXPECT_EQ(backend_->uploads().size(), 2u);
  EXPECT_FALSE(state(4).dirty);
  EXPECT_EQ(backend_->stored(4), bytes("ab"));
}

// An upload of a removed entry must not mark a newer entry of the same inode clean.
TEST_F(WriteWalTest, UploadOfRemovedEntryLeavesRecreatedEntryAlone) {
  ASSERT_TRUE(wal_->write(8, 0, bytes("old")));
  auto old_generation = state(8).generation;
  backend_->hold_uploads();
  auto flushing = std::async(std::launch::async, [&] { return wal_->flush(8); });
  backend_->wait_uploads_started(1);
  EXPECT_TRUE(wal_->remove(8));
  EXPECT_FALSE(wal_->remove(8));
  ASSERT_TRUE(wal_->write(8, 0, bytes("new")));
  EXPECT_NE(state(8).generation, old_generation);
  backend_->release_uploads();
  ASSERT_TRUE(flushing.get());
  WalEntryState s = state(8);
  EXPECT_TRUE(s.dirty && s.pinned);
  EXPECT_FALSE(s.in_flight);
  EXPECT_EQ(read_all(8), bytes("new"));
  // The removed entry's pin went with it; the new entry holds its own.
  EXPECT_EQ(backend_->live_pins(), 1);
}

// The service must end with the newer entry's content: its upload goes out only after an
// upload of the removed entry that was already under way, also when the newer entry is the same
// file under another number (as after a reset of the view).
TEST_F(WriteWalTest, UploadOfRecreatedEntryWaitsForTheRemovedEntrysUpload) {
  struct Case {
    const char* name;
    std::uint64_t old_ino;
    std::uint64_t new_ino;
  };
  for (const Case& c : {Case{"same number", 8, 8}, Case{"new number, same file", 10, 11}}) {
    SCOPED_TRACE(c.name);
    backend_->set_order_key(c.old_ino, 1000 + c.old_ino);
    backend_->set_order_key(c.new_ino, 1000 + c.old_ino);
    const std::size_t before = backend_->uploads().size();
    ASSERT_TRUE(wal_->write(c.old_ino, 0, bytes("old")));
    backend_->hold_uploads();
    auto old_flush = std::async(std::launch::async, [&] { return wal_->flush(c.old_ino); });
    backend_->wait_uploads_started(static_cast<int>(before) + 1);
    EXPECT_EQ(wal_->remove_entry(c.old_ino), WriteWal::Removed::Dirty);
    ASSERT_TRUE(wal_->write(c.new_ino, 0, bytes("new")));
    auto new_flush = std::async(std::launch::async, [&] { return wal_->flush(c.new_ino); });
    // Not a timing check: the wait only gives a wrongly ordered upload the chance to start.
    EXPECT_EQ(new_flush.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(backend_->uploads().size(), before + 1);
    backend_->release_uploads();
    ASSERT_TRUE(old_flush.get());
    ASSERT_TRUE(new_flush.get());
    auto uploads = backend_->uploads();
    ASSERT_EQ(uploads.size(), before + 2);
    EXPECT_EQ(uploads.back().content, bytes("new"));
    EXPECT_EQ(backend_->stored(c.new_ino), bytes("new"));
    EXPECT_FALSE(state(c.new_ino).dirty);
  }
}

// A removal tells whether content went unsent, read under the entry's lock.
TEST_F(WriteWalTest, RemovalTellsWhetherTheEntryHeldUnsentContent) {
  EXPECT_EQ(wal_->remove_entry(30), WriteWal::Removed::Absent);
  ASSERT_TRUE(wal_->write(30, 0, bytes("x")));
  ASSERT_TRUE(wal_->flush(30));
  EXPECT_EQ(wal_->remove_entry(30), WriteWal::Removed::Clean);
  ASSERT_TRUE(wal_->write(30, 0, bytes("y")));
  EXPECT_EQ(wal_->remove_entry(30), WriteWal::Removed::Dirty);
  EXPECT_FALSE(wal_->remove(30));
}

// Each removed entry's upload goes out before that of every entry made after it, also when a
// later entry was removed too while its flush was between its copy and its turn.
TEST_F(WriteWalTest, UploadsFollowEntryOrderAcrossSeveralRemovedEntries) {
  open_wal(hold_flush(2));
  ASSERT_TRUE(wal_->write(5, 0, bytes("1")));
  backend_->hold_uploads();
  auto first = std::async(std::launch::async, [&] { return wal_->flush(5); });
  backend_->wait_uploads_started(1);
  EXPECT_TRUE(wal_->remove(5));
  ASSERT_TRUE(wal_->write(5, 0, bytes("2")));
  auto second = std::async(std::launch::async, [&] { return wal_->flush(5); });
  held_flush_.wait();
  EXPECT_TRUE(wal_->remove(5));
  let_go_.set_value();
  ASSERT_TRUE(wal_->write(5, 0, bytes("3")));
  auto third = std::async(std::launch::async, [&] { return wal_->flush(5); });
  // Not a timing check: the wait only gives a wrongly ordered upload the chance to start.
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(backend_->uploads().size(), 1u);
  backend_->release_uploads();
  ASSERT_TRUE(first.get());
  // Removed before its upload began: nothing of it went, and its flush says so.
  auto skipped = second.get();
  ASSERT_FALSE(skipped);
  ASSERT_TRUE(skipped.error().entry_gone()) << skipped.error().debug_string();
  EXPECT_EQ(skipped.error().entry_gone()->ino, 5u);
  ASSERT_TRUE(third.get());
  auto uploads = backend_->uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].content, bytes("3"));
  EXPECT_EQ(backend_->stored(5), bytes("3"));
  EXPECT_FALSE(state(5).dirty);
}

// Flushes of two removed entries of one inode, each filed as retired while the other's flush
// was on its way, must both end: the older one never waits for the newer.
TEST_F(WriteWalTest, FlushOfARemovedEntryNeverWaitsForALaterOne) {
  open_wal(hold_flush(1));
  ASSERT_TRUE(wal_->write(9, 0, bytes("older")));
  auto older = std::async(std::launch::async, [&] { return wal_->flush(9); });
  held_flush_.wait();
  EXPECT_TRUE(wal_->remove(9));
  ASSERT_TRUE(wal_->write(9, 0, bytes("newer")));
  auto newer = std::async(std::launch::async, [&] { return wal_->flush(9); });
  // Not a timing check: the wait lets the newer flush start waiting for the older one.
  EXPECT_EQ(newer.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE(wal_->remove(9));
  let_go_.set_value();
  // Neither went out, and each flush says its writes were lost.
  for (auto* flush : {&older, &newer}) {
    auto r = flush->get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(WriteWal::entry_went(r.error())) << r.error().debug_string();
  }
  EXPECT_TRUE(backend_->uploads().empty());
  EXPECT_EQ(backend_->dropped(), (std::vector<std::uint64_t>{9, 9}));
  EXPECT_EQ(backend_->live_pins(), 0);
}

TEST_F(WriteWalTest, GoneInodeLayerFailsSeedTruncateAndFlush) {
  ASSERT_TRUE(wal_->write(1, 0, bytes("x")));
  backend_->set_gone();
  auto written = wal_->write(2, 0, bytes("y"));
  std::vector<std::expected<void, WalError>> results;
  results.push_back(written ? std::expected<void, WalError>() : std::unexpected(written.error()));
  results.push_back(wal_->truncate(3, 0));
  results.push_back(wal_->flush(1));
  for (const auto& r : results) {
    ASSERT_TRUE(r.error().backend());
    EXPECT_TRUE(r.error().to_string().starts_with(
        "internal tulv bug: TulvLL dropped before WAL backend call (at "))
        << r.error().to_string();
  }
  EXPECT_TRUE(state(1).dirty);
}

// An entry removed (by an eviction) while a write or truncation takes its pin: each operation
// fails with the typed loss of its entry, whatever any message says.
TEST_F(WriteWalTest, EntryRemovedWhilePinningFailsAsEntryGone) {
  struct Case {
    const char* name;
    std::function<std::expected<void, WalError>(WriteWal&, std::uint64_t)> run;
  };
  const Case cases[] = {
      {"write",
       [](WriteWal& wal, std::uint64_t ino) -> std::expected<void, WalError> {
         auto n = wal.write(ino, 0, bytes("x"));
         if (!n) return std::unexpected(n.error());
         return {};
       }},
      {"truncate", [](WriteWal& wal, std::uint64_t ino) { return wal.truncate(ino, 3); }},
      {"truncate to 0", [](WriteWal& wal, std::uint64_t ino) { return wal.truncate(ino, 0); }},
      {"replace", [](WriteWal& wal, std::uint64_t ino) { return wal.replace(ino, bytes("new")); }},
  };
  std::uint64_t ino = 40;
  for (const Case& c : cases) {
    ++ino;
    backend_->set_stored(ino, "stored", oid(7));
    ASSERT_TRUE(wal_->load_or_seed(ino)) << c.name;
    backend_->on_next_pin([&](std::uint64_t pinned) { EXPECT_TRUE(wal_->remove(pinned)); });
    auto r = c.run(*wal_, ino);
    ASSERT_FALSE(r) << c.name;
    ASSERT_TRUE(r.error().entry_gone()) << r.error().debug_string();
    EXPECT_EQ(r.error().entry_gone()->ino, ino) << c.name;
    EXPECT_TRUE(WriteWal::entry_went(r.error())) << c.name;
    EXPECT_TRUE(r.error().into_fs_error().is<FsError::Stale>()) << c.name;
    EXPECT_FALSE(wal_->entry_state(ino)) << c.name;
    EXPECT_EQ(backend_->live_pins(), 0) << c.name;
  }
}

// A flush answers for the writes made before it began. Removal of the entry (a reset, an unlink)
// after they were copied leaves the answer to the upload: sent means success. Writes no upload
// carried make the flush fail as a lost entry, also for a flush that begins once the entry is
// gone, and the backend hears of each such loss once.
TEST_F(WriteWalTest, FlushOutcomeAfterRemovalFollowsWhatTheUploadCarried) {
  struct Case {
    const char* name;
    // Another write after the held upload copied its content, before the removal.
    bool write_after_copy;
    bool upload_fails;
    bool flush_ok;
    bool dropped;
  };
  const Case cases[] = {
      {"own upload carried everything", false, false, true, false},
      {"own upload failed", false, true, false, true},
      {"a later write was not carried", true, false, true, true},
  };
  std::uint64_t ino = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++ino;
    const std::size_t dropped_before = backend_->dropped().size();
    ASSERT_TRUE(wal_->write(ino, 0, bytes("one")));
    backend_->hold_uploads();
    if (c.upload_fails) backend_->fail_uploads(FsError::internal("refused"));
    const int started = static_cast<int>(backend_->uploads().size());
    auto flushing = std::async(std::launch::async, [&] { return wal_->flush(ino); });
    backend_->wait_uploads_started(started + 1);
    std::future<std::expected<void, WalError>> later;
    if (c.write_after_copy) {
      ASSERT_TRUE(wal_->write(ino, 3, bytes("two")));
      // Waits for the held upload, then finds the entry removed with its own write unsent.
      later = std::async(std::launch::async, [&] { return wal_->flush(ino); });
      EXPECT_EQ(later.wait_for(50ms), std::future_status::timeout);
    }
    EXPECT_EQ(wal_->remove_entry(ino), WriteWal::Removed::Dirty);
    backend_->release_uploads();
    auto r = flushing.get();
    EXPECT_EQ(r.has_value(), c.flush_ok) << (r ? "" : r.error().debug_string());
    if (c.write_after_copy) {
      auto l = later.get();
      ASSERT_FALSE(l);
      EXPECT_TRUE(WriteWal::entry_went(l.error()));
    }
    // A flush that begins after the entry went answers the same for the writes it held.
    auto after = wal_->flush(ino);
    EXPECT_EQ(after.has_value(), !c.dropped);
    EXPECT_EQ(backend_->dropped().size(), dropped_before + (c.dropped ? 1 : 0));
    backend_->fail_uploads(std::nullopt);
    // A new entry of the inode starts afresh.
    ASSERT_TRUE(wal_->write(ino, 0, bytes("new")));
    EXPECT_TRUE(wal_->flush(ino));
  }
}

// A flush that begins while a removal is taking a dirty entry away answers for the entry's
// writes: they go unsent, so it fails as a lost entry, never "nothing buffered" in between.
TEST_F(WriteWalTest, AFlushDuringTheRemovalOfADirtyEntryFailsAsEntryGone) {
  std::promise<void> taken;
  std::promise<void> go;
  WalConfig::Hooks hooks;
  hooks.after_entry_taken = [&taken, go = go.get_future().share(),
                             once = std::make_shared<std::once_flag>()](std::uint64_t) {
    std::call_once(*once, [&] {
      taken.set_value();
      go.wait();
    });
  };
  open_wal(std::move(hooks));
  ASSERT_TRUE(wal_->write(5, 0, bytes("unsent")));
  auto removing = std::async(std::launch::async, [&] { return wal_->remove_entry(5); });
  taken.get_future().wait();
  auto flushing = std::async(std::launch::async, [&] { return wal_->flush(5); });
  // The flush may wait for the removal to finish; it must not answer before it.
  (void)flushing.wait_for(1s);
  go.set_value();
  EXPECT_EQ(removing.get(), WriteWal::Removed::Dirty);
  auto r = flushing.get();
  ASSERT_FALSE(r) << "the flush reported writes sent that never were";
  EXPECT_TRUE(WriteWal::entry_went(r.error())) << r.error().debug_string();
  EXPECT_TRUE(backend_->uploads().empty());
  EXPECT_EQ(backend_->dropped().size(), 1u);
}

// An entry's removal while its flush runs never leaves the flush filed for its order key once
// it ended, and an entry made after the removal never uploads beside the removed one's upload:
// the flush is filed before the entry can leave `Idle`.
TEST_F(WriteWalTest, RemovalRacingFlushesLeavesNothingFiledAndKeepsUploadOrder) {
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    const std::uint64_t ino = 1000 + round;
    ASSERT_TRUE(wal_->write(ino, 0, bytes("old")));
    auto old_flush = std::async(std::launch::async, [&] { return wal_->flush(ino); });
    wal_->remove(ino);
    ASSERT_TRUE(wal_->write(ino, 0, bytes("new")));
    auto new_flush = std::async(std::launch::async, [&] { return wal_->flush(ino); });
    (void)old_flush.get();
    ASSERT_TRUE(new_flush.get()) << "round " << round;
    EXPECT_EQ(backend_->stored(ino), bytes("new")) << "round " << round;
  }
  EXPECT_EQ(wal_->flushes_filed(), 0u);
}

// The upload takes the repository's write handle, so a flush by a thread that holds one (here
// waiting for an upload that would wait for that handle) must fail instead of deadlocking.
TEST_F(WriteWalTest, FlushWhileHoldingWriteHandleIsFault) {
  if (!WriteWal::checks_lock_rules()) GTEST_SKIP() << "lock-rule checks are off in this build";
  ASSERT_TRUE(wal_->write(1, 0, bytes("x")));
  data::RepoState repo{nullptr, std::make_shared<data::WriteStateCell>(data::WriteState{
                                    .has_change = true, .change_id = {}, .commit_id = {}})};
  auto expect_refused = [&](const char* holder) {
    for (bool waiting : {true, false}) {
      auto r = waiting ? wal_->flush(1) : wal_->flush_unless_in_flight(1);
      ASSERT_FALSE(r) << holder;
      ASSERT_TRUE(r.error().fault()) << holder;
      EXPECT_EQ(r.error().fault()->message(), "wal flush while holding a repository write handle");
    }
  };
  {
    data::WriteHandle handle(repo, util::UpgradableGuard(repo.write->lock));
    EXPECT_TRUE(data::write_handle_held_on_this_thread());
    expect_refused("WriteHandle");
    auto change = std::move(handle).ensure_change();
    ASSERT_TRUE(change);
    expect_refused("ChangeHandle");
    // The mark belongs to the thread that took the handle.
    EXPECT_FALSE(std::async(std::launch::async, [] {
                   return data::write_handle_held_on_this_thread();
                 }).get());
  }
  EXPECT_FALSE(data::write_handle_held_on_this_thread());
  EXPECT_TRUE(state(1).dirty);
  EXPECT_TRUE(backend_->uploads().empty());
  ASSERT_TRUE(wal_->flush(1));
  EXPECT_FALSE(state(1).dirty);
}

TEST_F(WriteWalTest, DueForFlushFollowsIdleAndAgeRulesInAscendingOrder) {
  const auto t0 = clock_->now();
  for (std::uint64_t ino : {30, 10, 20}) ASSERT_TRUE(wal_->write(ino, 0, bytes("x")));
  EXPECT_TRUE(wal_->due_for_flush(t0 + 499ms, 500ms, 500ms).empty());
  EXPECT_EQ(wal_->due_for_flush(t0 + 500ms, 500ms, 500ms),
            (std::vector<std::uint64_t>{10, 20, 30}));
  // Written continuously: idle never reached, the age limit still applies.
  clock_->advance(400ms);
  ASSERT_TRUE(wal_->write(20, 0, bytes("y")));
  EXPECT_EQ(wal_->due_for_flush(t0 + 500ms, 500ms, 10s), (std::vector<std::uint64_t>{10, 30}));
  EXPECT_EQ(wal_->due_for_flush(t0 + 500ms, 10s, 500ms), (std::vector<std::uint64_t>{10, 20, 30}));
  // An instant after the sweep's present counts as no time at all.
  EXPECT_TRUE(wal_->due_for_flush(t0 - 1ms, 0ns, 0ns).empty());
  // Clean and in-flight entries are never due.
  ASSERT_TRUE(wal_->flush(10));
  backend_->hold_uploads();
  auto flushing = std::async(std::launch::async, [&] { return wal_->flush(30); });
  backend_->wait_uploads_started(2);
  EXPECT_EQ(wal_->due_for_flush(t0 + 10s, 500ms, 500ms), (std::vector<std::uint64_t>{20}));
  backend_->release_uploads();
  ASSERT_TRUE(flushing.get());
}

TEST_F(WriteWalTest, RemoveFreesContentAndReleasesPin) {
  ASSERT_TRUE(wal_->write(5, 0, std::vector<std::uint8_t>(100000, 1)));
  auto free_before = wal_->heap().free_bytes();
  EXPECT_TRUE(wal_->remove(5));
  EXPECT_GT(wal_->heap().free_bytes(), free_before);
  EXPECT_EQ(backend_->live_pins(), 0);
  EXPECT_FALSE(wal_->read(5, 0, 1));
}

TEST_F(WriteWalTest, HeapExhaustionIsSystemFaultAndChangesNothing) {
  ASSERT_TRUE(wal_->write(1, 0, bytes("keep")));
  wal_->heap().fail_next_chunk_for_testing(ENOSPC);
  auto r = wal_->write(1, 0, std::vector<std::uint8_t>(4 << 20, 7));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().fault());
  EXPECT_EQ(r.error().to_string(), "system error: No space left on device (os error 28)");
  EXPECT_EQ(read_all(1), bytes("keep"));
  EXPECT_EQ(state(1).write_count, 1u);
}

// Writers of disjoint ranges of one entry, with flushes racing them: every write lands, every
// write is counted, and the last flush sends the final content.
TEST_F(WriteWalTest, ConcurrentWritersAndFlushesOfOneEntry) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 300;
  constexpr std::size_t kBlock = 256;
  std::barrier sync(kWriters + 1);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      sync.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        std::vector<std::uint8_t> block(kBlock, static_cast<std::uint8_t>(i));
        ASSERT_TRUE(wal_->write(1, w * kBlock, block));
      }
    });
  }
  threads.emplace_back([&] {
    sync.arrive_and_wait();
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(wal_->flush(1));
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(state(1).write_count, static_cast<std::uint64_t>(kWriters * kRounds));
  ASSERT_TRUE(wal_->flush(1));
  auto final_content = read_all(1);
  ASSERT_EQ(final_content.size(), kWriters * kBlock);
  for (std::uint8_t b : final_content) EXPECT_EQ(b, static_cast<std::uint8_t>(kRounds - 1));
  EXPECT_EQ(backend_->uploads().back().content, final_content);
  EXPECT_FALSE(state(1).dirty);
  EXPECT_EQ(backend_->live_pins(), 0);
}

}  // namespace
}  // namespace tulv::storage
