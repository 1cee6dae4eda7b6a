/*
 * Exercises the path from a write handle to a change handle against a test service whose calls can
 * be counted, failed or parked. writeable() takes the repository's write-state slot in the
 * upgradable mode, and ensure_change() consumes that handle, forks with CreateChange if there is
 * no change yet, and passes the guard on to the change handle. Snapshots and deletes then run
 * through the change handle, and the slot is free again when it goes. The threaded tests first
 * wait for a parked call or a queued request, so that what they check does not depend on timing.
 */
#include <chrono>
#include <future>
#include <thread>

#include "data_fixture.h"

namespace tulv::data::testing {
namespace {

using namespace std::chrono_literals;
using WriteHandleTest = DataFixture;

// Waits until someone queues for the repository's write-state slot (an upgradable or exclusive
// request that is not yet served).
void wait_until_queued(const RepoState& state) {
  while (state.write->lock.snapshot().queued == 0) std::this_thread::yield();
}

// The first pass forks and the second finds the change already there. Each pass destroys its
// change handle at the end of the loop body, which frees the slot; otherwise the second
// writeable() would wait for a guard held by its own thread.
TEST_F(WriteHandleTest, TwoWritesForkOnce) {
  load();
  client::ChangeId forked;
  for (int i = 0; i < 2; ++i) {
    auto handle = data_->writeable("acme", "site");
    ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
    auto change = std::move(*handle).ensure_change();
    ASSERT_TRUE(change.has_value()) << change.error().to_string();
    auto written = change->client()->create_file(change->change_id(), "f" + std::to_string(i), "x",
                                                 std::nullopt);
    ASSERT_TRUE(written.has_value());
    auto root = change->snapshot();
    ASSERT_TRUE(root.has_value()) << root.error().to_string();
    // Pass 0 records the fork's id, so the check below says something only in pass 1, where a
    // second fork would show up as a different id.
    if (i == 0) forked = change->change_id();
    EXPECT_EQ(change->change_id(), forked);
  }
  EXPECT_EQ(calls("CreateChange"), 1u);
  auto create = controls().calls("CreateChange");
  ASSERT_EQ(create.size(), 1u);
  const auto* request = create[0].request<vcs::CreateChangeRequest>();
  ASSERT_NE(request, nullptr);
  ASSERT_EQ(request->parent_oids_size(), 1);
  // The fork's single parent is the commit that was loaded, not one made by the writes.
  EXPECT_EQ(client::Oid::from_wire(request->parent_oids(0)).value(), main_commit_.oid());

  // The current change is the fork, at the commit of its last snapshot.
  auto current = data_->current_change("acme", "site");
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->change_id, forked);
  auto record = repo_->get_change(forked.bytes());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(current->commit_id.oid(), to_oid(record->commit));
  // A created file changes the tree, so a current commit still equal to the loaded one would mean
  // that the snapshot was not recorded.
  EXPECT_NE(current->commit_id, main_commit_);
}

// With no commit to start from, the request still carries one parent, a default-constructed Oid,
// rather than an empty parent list.
TEST_F(WriteHandleTest, EmptyRootForksFromTheZeroCommit) {
  load(RevSelector::empty_root());
  auto handle = data_->writeable("acme", "site");
  ASSERT_TRUE(handle.has_value());
  auto change = std::move(*handle).ensure_change();
  ASSERT_TRUE(change.has_value()) << change.error().to_string();
  auto create = controls().calls("CreateChange");
  ASSERT_EQ(create.size(), 1u);
  const auto* request = create[0].request<vcs::CreateChangeRequest>();
  ASSERT_NE(request, nullptr);
  ASSERT_EQ(request->parent_oids_size(), 1);
  EXPECT_EQ(client::Oid::from_wire(request->parent_oids(0)).value(), client::Oid{});
  EXPECT_TRUE(change->state()->has_change);
}

TEST_F(WriteHandleTest, AFailedForkChangesNothingAndIsTriedAgain) {
  load();
  // Only the next CreateChange fails, so the second attempt further down reaches a working
  // service.
  controls().fail_next("CreateChange", 1, grpc::StatusCode::PERMISSION_DENIED, "no");
  {
    auto handle = data_->writeable("acme", "site");
    ASSERT_TRUE(handle.has_value());
    auto change = std::move(*handle).ensure_change();
    ASSERT_FALSE(change.has_value());
    // The error text names the operation and the commit it started from, ahead of the service's
    // own message.
    EXPECT_TRUE(change.error().to_string().starts_with("create_from_commit on " +
                                                       main_commit_.to_hex() + ": "))
        << change.error().to_string();
  }
  auto state = data_->repo_state("acme", "site");
  EXPECT_FALSE(state->read_write_state().has_change);
  // The handle was consumed and the failed result has left its scope, so the slot must be free. A
  // guard kept after the failure would make the next writeable() wait forever.
  EXPECT_EQ(state->write->lock.snapshot().upgradable_held, false);

  auto handle = data_->writeable("acme", "site");
  ASSERT_TRUE(handle.has_value());
  EXPECT_TRUE(std::move(*handle).ensure_change().has_value());
  // Counts the refused call and the one that succeeded: has_change stayed false, so the second
  // attempt had to ask the service again.
  EXPECT_EQ(calls("CreateChange"), 2u);
}

// A failed snapshot is reported through the result and leaves the change handle usable. The same
// handle retries without asking for the slot again, so no other writer can get in between.
TEST_F(WriteHandleTest, SnapshotFailuresKeepTheGuard) {
  load();
  auto handle = data_->writeable("acme", "site");
  auto change = std::move(*handle).ensure_change();
  ASSERT_TRUE(change.has_value());
  controls().fail_next("SnapshotChange", 1, grpc::StatusCode::ABORTED, "stale");
  auto failed = change->snapshot();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().to_string().starts_with("snapshot on " +
                                                     change->change_id().to_string() + ": "));
  EXPECT_TRUE(change->has_guard());
  // The injected failure was for one call, so this retry on the same handle goes through.
  EXPECT_TRUE(change->snapshot().has_value());
}

TEST_F(WriteHandleTest, DeletePathIsNeverRecursiveAndSnapshots) {
  load();
  auto handle = data_->writeable("acme", "site");
  auto change = std::move(*handle).ensure_change();
  ASSERT_TRUE(change.has_value());
  auto root = change->delete_path("src/main.cc");
  ASSERT_TRUE(root.has_value()) << root.error().to_string();
  auto apply = controls().calls("ApplyOps");
  // The delete is one ApplyOps call, but that call can carry several request messages, each with
  // several operations, hence the nested loops below.
  ASSERT_EQ(apply.size(), 1u);
  int deletes = 0;
  for (const auto& message : apply[0].requests) {
    const auto* request = dynamic_cast<const vcs::ApplyOpsRequest*>(message.get());
    ASSERT_NE(request, nullptr);
    for (const auto& op : request->ops()) {
      // Operations of other kinds may travel in the same call; only the deletes are counted and
      // checked.
      if (!op.has_delete_path()) continue;
      ++deletes;
      EXPECT_EQ(op.delete_path().path(), "src/main.cc");
      EXPECT_FALSE(op.delete_path().recursive());
    }
  }
  EXPECT_EQ(deletes, 1);
  // The test has not called snapshot() itself, so this one call was made by delete_path().
  EXPECT_EQ(calls("SnapshotChange"), 1u);
  auto files = repo_->working_files(change->change_id().bytes());
  ASSERT_TRUE(files.has_value());
  EXPECT_FALSE(files->contains("src/main.cc"));

  auto missing = change->delete_path("no/such/file");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().to_string().starts_with("delete_path on no/such/file: "));
  // Still the one snapshot from the first delete: a refused delete returns before it takes
  // another.
  EXPECT_EQ(calls("SnapshotChange"), 1u);
}

TEST_F(WriteHandleTest, AHolderChangesTheStateThroughItsOwnGuard) {
  load();
  auto handle = data_->writeable("acme", "site");
  ASSERT_TRUE(handle.has_value());
  // Forty hex digits make a full 20-byte id. No such commit has to exist, since the value is only
  // stored and compared.
  const client::CommitId next(*client::Oid::from_hex(std::string(40, 'e')));
  ASSERT_TRUE(handle->update_exclusive([&](WriteState& ws) { ws.commit_id = next; }));
  // Back in the upgradable mode: readers go on beside the handle and see the change.
  auto state = *data_->repo_state("acme", "site");
  EXPECT_TRUE(state.write->lock.snapshot().upgradable_held);
  EXPECT_FALSE(state.write->lock.snapshot().exclusive);
  // Read on the thread that holds the handle: if update_exclusive() had left the lock in the
  // exclusive mode, this call would wait for its own thread.
  EXPECT_EQ(data_->current_change("acme", "site")->commit_id, next);
  EXPECT_EQ(handle->state()->commit_id, next);

  // A handle without a guard must report an internal error from both operations, rather than
  // change the state unprotected or fork.
  WriteHandle empty(state, std::nullopt);
  auto missing = empty.update_exclusive([](WriteState&) {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().to_string().starts_with("internal tulv bug: guard missing (at "));
  auto change = std::move(empty).ensure_change();
  ASSERT_FALSE(change.has_value());
  EXPECT_TRUE(change.error().to_string().starts_with("internal tulv bug: guard missing (at "));
}

// load() is not called here, so the answer has to come from the read-only check and not from
// anything found in a loaded state.
TEST_F(WriteHandleTest, ReadOnlyIsRefusedBeforeTheState) {
  data_->add_org_sync("acme", service_, std::nullopt, {"site"});
  auto handle = data_->writeable("acme", "site");
  ASSERT_FALSE(handle.has_value());
  EXPECT_TRUE(handle.error().is<DataError::ReadOnly>());
}

// A fork holds the exclusive mode during its CreateChange: a reader that arrives meanwhile
// waits, and so sees the forked change.
TEST_F(WriteHandleTest, ParkedForkBlocksReaders) {
  load();
  controls().park_next("CreateChange", 1);
  auto writer = std::async(std::launch::async, [&] {
    auto handle = data_->writeable("acme", "site");
    // The result carries the guard out of the thread inside the future, so the slot stays taken
    // after the fork, in a mode that lets readers in.
    return std::move(*handle).ensure_change();
  });
  // Until the call is parked the writer may not have reached the fork, and the check for the
  // exclusive mode below could run too early.
  ASSERT_TRUE(controls().wait_parked("CreateChange", 1, 10s));
  auto state = data_->repo_state("acme", "site");
  ASSERT_TRUE(state->write->lock.snapshot().exclusive);

  auto reader =
      std::async(std::launch::async, [&] { return data_->current_change("acme", "site"); });
  // It does not matter whether the reader has queued by now. It was started while the exclusive
  // mode was held, so it can read only after the fork is complete.
  controls().release("CreateChange");
  auto change = writer.get();
  ASSERT_TRUE(change.has_value()) << change.error().to_string();
  // The change handle is still alive here, so this would hang if the guard had stayed exclusive
  // after the fork.
  auto seen = reader.get();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->change_id, change->change_id());
  EXPECT_NE(seen->change_id, main_change_);
}

// A snapshot's service call runs under the upgradable mode: readers go on meanwhile.
TEST_F(WriteHandleTest, ParkedSnapshotLetsReadersThrough) {
  load();
  auto handle = data_->writeable("acme", "site");
  auto change = std::move(*handle).ensure_change();
  ASSERT_TRUE(change.has_value());
  // Taken after the fork and before the snapshot, so the only difference left to see is the commit
  // that the snapshot brings.
  const auto before = data_->current_change("acme", "site");

  controls().park_next("SnapshotChange", 1);
  auto snapshot = std::async(std::launch::async, [&] { return change->snapshot(); });
  ASSERT_TRUE(controls().wait_parked("SnapshotChange", 1, 10s));
  // Returns while the snapshot is still parked.
  auto during = data_->current_change("acme", "site");
  EXPECT_EQ(*during, *before);
  // Shows that the read above finished during the snapshot and not after it.
  EXPECT_EQ(controls().parked("SnapshotChange"), 1);
  controls().release("SnapshotChange");
  ASSERT_TRUE(snapshot.get().has_value());
  // The snapshot has ended, so the state now names its commit. Before the release the same read
  // still gave the old one.
  EXPECT_NE(data_->current_change("acme", "site")->commit_id, before->commit_id);
}

TEST_F(WriteHandleTest, OneHandlePerRepositoryAtATime) {
  load();
  auto state = *data_->repo_state("acme", "site");
  auto first = data_->writeable("acme", "site");
  ASSERT_TRUE(first.has_value());

  auto second = std::async(std::launch::async, [&] { return data_->writeable("acme", "site"); });
  wait_until_queued(state);
  // A zero wait only polls. The queue already showed the second request, so a timeout here means
  // that it is waiting and not that its thread has yet to start.
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  // Assigning an error destroys the handle inside the expected and so releases its guard. The
  // error itself has no other use.
  first = std::unexpected(DataError::read_only());
  EXPECT_TRUE(second.get().has_value());
}

TEST_F(WriteHandleTest, ExclusiveOperationsWaitForTheHandle) {
  load();
  // Clears what load() may have called, so that the GetChange counts below start from zero.
  controls().clear_calls();
  auto state = *data_->repo_state("acme", "site");
  const client::CommitId next(*client::Oid::from_hex(std::string(40, 'd')));
  auto handle = data_->writeable("acme", "site");
  ASSERT_TRUE(handle.has_value());

  auto advance = std::async(std::launch::async, [&] {
    return data_->advance_commit("acme", "site", main_change_, next);
  });
  wait_until_queued(state);
  // The handle still reads the old commit through its own guard.
  EXPECT_EQ(handle->state()->commit_id, main_commit_);
  handle = std::unexpected(DataError::read_only());
  // The advance names main_commit_'s change and the state still matched it once the handle was
  // gone, so it reports true.
  EXPECT_TRUE(advance.get().value());

  handle = data_->writeable("acme", "site");
  auto edit = std::async(std::launch::async, [&] {
    return data_->edit_change("acme", "site", RevSelector::bookmark("main"));
  });
  wait_until_queued(state);
  // edit_change() has to get the slot before it asks the service. A lookup made while queued could
  // be out of date by the time it was applied.
  EXPECT_EQ(calls("GetChange"), 0u);
  handle = std::unexpected(DataError::read_only());
  ASSERT_TRUE(edit.get().has_value());
  EXPECT_EQ(calls("GetChange"), 1u);
}

}  // namespace
}  // namespace tulv::data::testing
