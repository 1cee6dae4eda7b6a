#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "inode/tulv_ll.h"
#include "testing/server/model_error.h"
#include "util/log_capture.h"
#include "view_fixture.h"

namespace tulv::inode {
namespace {

using testing::bytes;

constexpr const char* kStaleText = "expected_last_op_id does not match current change state";
constexpr const char* kStaleWriteText =
    "write is stale because the change was updated by another writer";

data::DataError sdk_error(client::VcsError error) {
  return data::DataError::sdk("modify_file", "README.md", std::move(error));
}

// Holds the first write of `op` before it takes the write handle, until `release`, so that a
// reset can run while it waits.
class ParkedWrite {
 public:
  ParkedWrite(TulvLL& ll, std::string op) : ll_(ll), op_(std::move(op)) {
    ll_.set_before_write_handle_hook([this](std::string_view op) {
      if (op != op_) return;
      std::unique_lock lock(mu_);
      if (waiting_) return;
      waiting_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return go_; });
    });
  }
  ParkedWrite(const ParkedWrite&) = delete;
  ParkedWrite& operator=(const ParkedWrite&) = delete;
  ~ParkedWrite() { ll_.set_before_write_handle_hook(nullptr); }

  void wait_parked() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      go_ = true;
    }
    cv_.notify_all();
  }

 private:
  TulvLL& ll_;
  const std::string op_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  bool go_ = false;
};

TEST(StaleWriteError, IsTheClientsStaleKindAndNothingElse) {
  struct Case {
    const char* what;
    data::DataError error;
    bool stale;
  };
  const std::string text = kStaleText;
  const Case kCases[] = {
      {"the service's refusal",
       sdk_error(client::VcsError::write_failure(grpc::Status(grpc::StatusCode::ABORTED, text))),
       true},
      {"refused before sending", sdk_error(client::VcsError::stale_write("a")), true},
      // The text alone is no longer read here: only the write's answer is typed.
      {"an untyped status with the text",
       sdk_error(client::VcsError::grpc(grpc::StatusCode::ABORTED, text)), false},
      {"other failure of a write",
       sdk_error(client::VcsError::write_failure(grpc::Status(grpc::StatusCode::UNAVAILABLE, ""))),
       false},
      {"REST error",
       data::DataError::sdk("get_repo", "acme/site",
                            client::RestError(client::RestError::ClientError{409, text})),
       false},
      {"data-layer error", data::DataError::read_only(), false},
  };
  for (const Case& c : kCases) EXPECT_EQ(is_stale_write_error(c.error), c.stale) << c.what;
}

class StaleWriteTest : public testing::ViewFixture {
 protected:
  // A file made in the repository's root, and the text written to it so far.
  struct GrownFile {
    // Holds the file's number and handle for as long as the test writes to it.
    std::optional<CreateReply> made;
    Ino ino = 0;
    std::string text;
  };
  void make_in_root(const std::string& name, GrownFile& file) {
    auto made = ll_->create(ref({}).ino(), name, 0644);
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    file.ino = made->entry.ino();
    file.made = std::move(*made);
    file.text.clear();
  }
  void append(GrownFile& file, std::string_view more) {
    ASSERT_TRUE(ll_->write(file.ino, file.text.size(), bytes(more)).has_value());
    file.text += more;
  }
};

// A file made here while the view did not show the name yet: by the time it is sent, the view
// (and what our writes expect) may have moved past another writer's file of that name, which
// the new file would replace unseen.
TEST_F(StaleWriteTest, ANewFileIsNotSentOverAFileTheViewCameToHoldMeanwhile) {
  ASSERT_TRUE(write_readme(ref({"README.md"}), "mine\n").has_value());
  InodeRef site = ref({});
  auto made = ll_->create(site.ino(), "new.txt", 0100644);
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  ASSERT_TRUE(ll_->write(made->entry.ino(), 0, bytes("mine\n")).has_value());

  const test_server::ChangeKey change = our_change();
  auto applied = repo_->apply_ops(change, std::nullopt,
                                  {test_server::CreateFile{"new.txt", {"theirs\n", std::nullopt}}});
  ASSERT_TRUE(applied.has_value());
  auto snapshot = repo_->snapshot(change, std::nullopt, std::nullopt);
  ASSERT_TRUE(snapshot.has_value());
  // As the watchers leave it once the view holds that commit.
  auto target = ll_->data()->write_target("acme", "site");
  ASSERT_TRUE(target.has_value());
  auto advanced = ll_->data()->advance_commit(
      "acme", "site", target->change_id,
      client::CommitId(client::Oid::from_hex(test_server::to_hex(snapshot->commit)).value()));
  ASSERT_TRUE(advanced.has_value() && *advanced);
  target->client->raise_last_op_id(applied->last_op_id);

  auto flushed = ll_->flush_file(made->entry.ino());
  ASSERT_FALSE(flushed.has_value());
  EXPECT_TRUE(flushed.error().is<storage::FsError::StaleWrite>()) << flushed.error().debug_string();
  auto files = repo_->working_files(change);
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->at("new.txt"), "theirs\n");
}

// A reset of the change we follow (a new generation of watchers) drops the name of a new file
// whose create waits for the write handle. A second file made at the name meanwhile finds our
// own first file in the commit when its turn comes: nobody else wrote, so it is no stale write;
// it goes unsent as a file that left its name, for the caller to start over from the path, and
// the view then shows the first file to build on.
TEST_F(StaleWriteTest, ANewFileMadeWhileOurOwnCreateOfTheNameWaitedStartsOverAndIsNotStale) {
  ASSERT_TRUE(write_readme(ref({"README.md"}), "mine\n").has_value());
  ParkedWrite parked(*ll_, "create_file");
  auto first = ll_->create(ref({}).ino(), "new.txt", 0100644);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  ASSERT_TRUE(ll_->write(first->entry.ino(), 0, bytes("first\n")).has_value());
  std::expected<void, storage::FsError> first_flushed;
  std::thread flush([&] { first_flushed = ll_->flush_file(first->entry.ino()); });
  parked.wait_parked();
  ASSERT_TRUE(ll_->reset_repo_state("acme", "site", ResetKind::SameChange).has_value());
  std::vector<InodeRef> held;
  auto second = ll_->create(site_ref(*ll_, root_, {}, held).ino(), "new.txt", 0100644);
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  ASSERT_NE(second->entry.ino(), first->entry.ino());
  ASSERT_TRUE(ll_->write(second->entry.ino(), 0, bytes("second\n")).has_value());
  parked.release();
  flush.join();
  ASSERT_TRUE(first_flushed.has_value()) << first_flushed.error().to_string();

  auto second_flushed = ll_->flush_file(second->entry.ino());
  ASSERT_FALSE(second_flushed.has_value());
  EXPECT_TRUE(second_flushed.error().is<storage::FsError::Stale>())
      << second_flushed.error().debug_string();
  auto files = repo_->working_files(our_change());
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->at("new.txt"), "first\n");
  EXPECT_EQ(read_all(ref({"new.txt"})), "first\n");
}

// The same for a file the service holds: an append waits for the handle when the reset comes,
// and a second append through the name's new record builds on the content before the first.
// Sent, it would replace the first append's bytes at the service; it starts over instead.
TEST_F(StaleWriteTest, AnAppendBuiltOnOurOwnFileBeforeAWaitingWriteOfOursStartsOver) {
  auto made = ll_->create(ref({}).ino(), "log.txt", 0100644);
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  ASSERT_TRUE(ll_->write(made->entry.ino(), 0, bytes("base\n")).has_value());
  ASSERT_TRUE(ll_->flush_file(made->entry.ino()).has_value());
  ParkedWrite parked(*ll_, "modify_file");
  InodeRef first = ref({"log.txt"});
  ASSERT_TRUE(ll_->write(first.ino(), 5, bytes("first\n")).has_value());
  std::expected<void, storage::FsError> first_flushed;
  std::thread flush([&] { first_flushed = ll_->flush_file(first.ino()); });
  parked.wait_parked();
  ASSERT_TRUE(ll_->reset_repo_state("acme", "site", ResetKind::SameChange).has_value());
  std::vector<InodeRef> held;
  InodeRef second = site_ref(*ll_, root_, {"log.txt"}, held);
  ASSERT_NE(second.ino(), first.ino());
  ASSERT_TRUE(ll_->write(second.ino(), 5, bytes("second\n")).has_value());
  parked.release();
  flush.join();
  ASSERT_TRUE(first_flushed.has_value()) << first_flushed.error().to_string();

  auto second_flushed = ll_->flush_file(second.ino());
  ASSERT_FALSE(second_flushed.has_value());
  EXPECT_TRUE(second_flushed.error().is<storage::FsError::Stale>())
      << second_flushed.error().debug_string();
  auto files = repo_->working_files(our_change());
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->at("log.txt"), "base\nfirst\n");
  EXPECT_EQ(read_all(ref({"log.txt"})), "base\nfirst\n");
}

TEST_F(StaleWriteTest, AStaleAnswerGivesStaleWriteAfterOneRefreshAndDropsTheWrite) {
  InodeRef readme = ref({"README.md"});
  ASSERT_TRUE(write_readme(readme, "mine\n").has_value());
  other_writer(false);

  const auto reads = calls("GetChange");
  auto stale = write_readme(readme, "mine again\n");
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().is<storage::FsError::StaleWrite>()) << stale.error().debug_string();
  EXPECT_EQ(stale.error().to_string(), kStaleWriteText);
  EXPECT_EQ(calls("GetChange"), reads + 1);
  // Refused means never done: nothing of it stays to be sent later, and the name reads what the
  // service holds again.
  EXPECT_FALSE(ll_->file_wal()->entry_state(readme.ino()));
  EXPECT_TRUE(ll_->table().get(readme.ino())->detached);
  InodeRef site = ref({});
  auto again = ll_->lookup(site, "README.md");
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(read_all(again->ref), "mine\n");
  EXPECT_EQ(again->attr.size, 5u);

  // The refreshed last operation id lets the caller's next attempt through.
  ASSERT_TRUE(write_readme(again->ref, "mine again\n").has_value());
  auto files = repo_->working_files(our_change());
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->at("README.md"), "mine again\n");
  EXPECT_EQ(files->at("other.txt"), "from elsewhere\n");
}

TEST_F(StaleWriteTest, ARefreshThatFailsReportsTheWriteErrorAndOneWarning) {
  InodeRef readme = ref({"README.md"});
  ASSERT_TRUE(write_readme(readme, "mine\n").has_value());
  other_writer(false);
  server_->controls().fail_next("GetChange", 1, grpc::StatusCode::PERMISSION_DENIED, "no");

  log::CaptureSink sink(log::Level::Warn);
  auto failed = write_readme(readme, "mine again\n");
  ASSERT_FALSE(failed.has_value());
  ASSERT_TRUE(failed.error().is<data::DataError>()) << failed.error().debug_string();
  EXPECT_TRUE(failed.error().to_string().starts_with("modify_file on README.md"))
      << failed.error().to_string();
  EXPECT_NE(failed.error().to_string().find(kStaleText), std::string::npos);

  auto warnings = sink.with_message("failed to refresh local state after stale write");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(warnings[0].field_text("org"), "acme");
  EXPECT_EQ(warnings[0].field_text("repo"), "site");
  EXPECT_NE(warnings[0].field_text("original_error").find(kStaleText), std::string::npos);
  EXPECT_NE(warnings[0].field_text("refresh_error").find("get_change"), std::string::npos)
      << warnings[0].field_text("refresh_error");
  // The service was reached and refused: the write's content goes.
  EXPECT_FALSE(ll_->file_wal()->entry_state(readme.ino()));
}

TEST_F(StaleWriteTest, AnotherWritersSnapshotResetsTheViewButKeepsWhatOnlyThisMachineHolds) {
  InodeRef readme = ref({"README.md"});
  ASSERT_TRUE(write_readme(readme, "mine\n").has_value());
  const Ino site = ref({}).ino();
  auto notes = ll_->create(site, "notes.log", 0644);
  ASSERT_TRUE(notes.has_value()) << notes.error().to_string();
  ASSERT_TRUE(ll_->write(notes->entry.ino(), 0, bytes("kept\n")).has_value());
  auto fresh = ll_->create(site, "fresh.txt", 0644);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
  ASSERT_TRUE(ll_->write(fresh->entry.ino(), 0, bytes("unsent\n")).has_value());
  other_writer(true);

  log::CaptureSink sink(log::Level::Warn);
  const auto ops = calls("ApplyOps");
  auto stale = write_readme(readme, "mine again\n");
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().is<storage::FsError::StaleWrite>()) << stale.error().debug_string();
  EXPECT_EQ(calls("ApplyOps"), ops + 1);

  // The view follows the new tree: old records are detached, their unflushed content dropped
  // with one warning each.
  EXPECT_TRUE(ll_->table().get(readme.ino())->detached);
  EXPECT_FALSE(ll_->file_wal()->entry_state(readme.ino()));
  EXPECT_FALSE(ll_->file_wal()->entry_state(fresh->entry.ino()));
  EXPECT_EQ(
      sink.with_message("dropping unflushed content after the change was updated elsewhere").size(),
      2u);
  InodeRef site_again = ref({});
  EXPECT_EQ(site_again.ino(), site);
  auto other = ll_->lookup(site_again, "other.txt");
  ASSERT_TRUE(other.has_value()) << other.error().to_string();
  EXPECT_EQ(read_all(other->ref), "from elsewhere\n");
  auto readme_again = ll_->lookup(site_again, "README.md");
  ASSERT_TRUE(readme_again.has_value());
  EXPECT_NE(readme_again->ref.ino(), readme.ino());
  EXPECT_EQ(read_all(readme_again->ref), "mine\n");

  // The ignored file stays; the placeholder of the new file goes with its content.
  auto notes_again = ll_->lookup(site_again, "notes.log");
  ASSERT_TRUE(notes_again.has_value()) << notes_again.error().to_string();
  EXPECT_EQ(read_all(notes_again->ref), "kept\n");
  auto fresh_again = ll_->lookup(site_again, "fresh.txt");
  ASSERT_FALSE(fresh_again.has_value());
  EXPECT_TRUE(fresh_again.error().is<storage::FsError::PathNotFound>());
  EXPECT_EQ(calls("ApplyOps"), ops + 1);
}

TEST_F(StaleWriteTest, AStaleModeChangeIsRefreshedToo) {
  InodeRef readme = ref({"README.md"});
  ASSERT_TRUE(write_readme(readme, "mine\n").has_value());
  other_writer(false);
  const auto reads = calls("GetChange");
  auto stale = ll_->setattr(readme, std::nullopt, 0700, std::nullopt, std::nullopt);
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().is<storage::FsError::StaleWrite>()) << stale.error().debug_string();
  EXPECT_EQ(calls("GetChange"), reads + 1);
  // With no watchers the refresh brought the view to a commit that holds the other writer's
  // operation, by a reset: the file is looked up again.
  auto sent = ll_->setattr(ref({"README.md"}), std::nullopt, 0700, std::nullopt, std::nullopt);
  ASSERT_TRUE(sent.has_value()) << sent.error().to_string();
  EXPECT_EQ(sent->perm, 0755);
}

TEST_F(StaleWriteTest, AnotherWritersOperationBetweenOursAndItsSnapshotDoesNotUndoOurs) {
  // The rename reaches the change, then another writer's operation comes before the snapshot:
  // the rename has taken effect, so it succeeds and the view follows it.
  InodeRef readme = ref({"README.md"});
  ASSERT_TRUE(write_readme(readme, "mine\n").has_value());
  InodeRef site = ref({});
  server_->controls().park_next("SnapshotChange", 1);
  std::expected<void, storage::FsError> renamed;
  std::thread rename([&] { renamed = ll_->rename(site, "README.md", site, "moved.md"); });
  ASSERT_TRUE(server_->controls().wait_parked("SnapshotChange", 1, std::chrono::seconds(10)));
  other_writer(false);
  server_->controls().release("SnapshotChange");
  rename.join();
  ASSERT_TRUE(renamed.has_value()) << renamed.error().debug_string();

  auto files = repo_->working_files(our_change());
  ASSERT_TRUE(files.has_value());
  EXPECT_FALSE(files->contains("README.md"));
  EXPECT_EQ(files->at("moved.md"), "mine\n");
  EXPECT_EQ(files->at("other.txt"), "from elsewhere\n");
  auto moved = ll_->lookup(site, "moved.md");
  ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
  EXPECT_EQ(read_all(moved->ref), "mine\n");
  EXPECT_TRUE(ll_->lookup(site, "README.md").error().is<storage::FsError::PathNotFound>());
  // The other writer's operation is in that commit but not in the view: with no watchers to mark
  // it, our next write is refused once and the refresh brings the view to it; then it goes
  // through.
  auto next = write_readme(moved->ref, "again\n");
  if (!next) {
    EXPECT_TRUE(next.error().is<storage::FsError::StaleWrite>()) << next.error().debug_string();
    ASSERT_TRUE(write_readme(ref({"moved.md"}), "again\n").has_value());
  }
  EXPECT_EQ(repo_->working_files(our_change())->at("moved.md"), "again\n");
}

// With no watchers, the refresh after a stale write raises what our writes expect to what its
// snapshot covers. A switch to another change while that snapshot is on its way leaves the raise
// to a change the writes no longer go to: the new change's expected id stays its own.
TEST_F(StaleWriteTest, ARefreshOverlappingASwitchLeavesTheNewChangesExpectedIdAlone) {
  InodeRef readme = ref({"README.md"});
  ASSERT_TRUE(write_readme(readme, "mine\n").has_value());
  other_writer(false);
  server_->controls().park_next("SnapshotChange", 1);
  std::expected<void, storage::FsError> stale;
  std::thread write([&] { stale = write_readme(readme, "mine again\n"); });
  ASSERT_TRUE(server_->controls().wait_parked("SnapshotChange", 1, std::chrono::seconds(10)));
  auto created = repo_->create_change({}, std::string("fresh"));
  ASSERT_TRUE(created.has_value());
  const client::ChangeId fresh(created->id);
  ASSERT_TRUE(ll_->data()->edit_change("acme", "site", data::RevSelector::change(fresh)));
  server_->controls().release("SnapshotChange");
  write.join();
  ASSERT_FALSE(stale.has_value());

  auto target = ll_->data()->write_target("acme", "site");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->client->last_op_id(), 0u);
  auto written = target->client->create_file(fresh, "fresh.txt", "fresh\n", std::nullopt);
  EXPECT_TRUE(written.has_value()) << written.error().to_string();
}

// The write-back sends kept content one attempt at a time. An attempt the service applied but
// whose answer was lost leaves our own operation after the id our writes expect: the next attempt
// settles it as ours instead of being refused as stale, and the newest content reaches the
// service, whether or not it changed between the attempts.
TEST_F(StaleWriteTest, AWriteBackAttemptWhoseAnswerWasLostIsSettledByTheNextAttempt) {
  struct Case {
    const char* name;
    bool is_new;
    // Written between the attempts, after what the lost attempt carried.
    const char* later;
  };
  const Case kCases[] = {
      {"an existing file, unchanged", false, nullptr},
      {"an existing file, changed", false, "newer\n"},
      {"a new file, unchanged", true, nullptr},
      {"a new file, changed", true, "newer\n"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = "kept" + std::to_string(n++) + ".txt";
    GrownFile file;
    ASSERT_NO_FATAL_FAILURE(make_in_root(name, file));
    if (!c.is_new) {
      append(file, "base\n");
      ASSERT_TRUE(ll_->flush_file(file.ino).has_value());
    }
    append(file, "kept\n");

    server_->controls().lose_answer_next("ApplyOps", 1);
    auto lost = ll_->file_wal()->flush_unless_in_flight(file.ino);
    ASSERT_FALSE(lost.has_value()) << "the lost answer was not noticed";
    ASSERT_EQ(repo_->working_files(our_change())->at(name), file.text)
        << "the attempt did not land";
    ASSERT_TRUE(ll_->file_wal()->entry_state(file.ino).has_value()) << "the kept content went";
    if (c.later != nullptr) append(file, c.later);

    auto next = ll_->file_wal()->flush_unless_in_flight(file.ino);
    ASSERT_TRUE(next.has_value()) << next.error().to_string();
    auto files = repo_->working_files(our_change());
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(files->at(name), file.text);
    auto state = ll_->file_wal()->entry_state(file.ino);
    ASSERT_TRUE(state.has_value()) << "the content was dropped";
    EXPECT_FALSE(state->dirty);
    auto again = ll_->lookup(ref({}), name);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_EQ(read_all(again->ref), file.text);
    // Our own operation is not taken for another writer's: the next write goes through.
    append(file, "more\n");
    auto more = ll_->flush_file(file.ino);
    ASSERT_TRUE(more.has_value()) << more.error().to_string();
    EXPECT_EQ(repo_->working_files(our_change())->at(name), file.text);
  }
}

// A foreground write settles the write-back's lost try first and snapshots the change, so the
// stored commit holds the kept file when the write-back tries again: that file is ours, not
// another writer's, and the kept content (changed since) goes on top of it.
TEST_F(StaleWriteTest, AKeptFileWhoseLostTryAnotherWriteOfOursSettledIsSentOnTopOfIt) {
  struct Case {
    const char* name;
    // Sent before the lost try; none for a file the lost try made.
    const char* base;
  };
  for (const Case c : {Case{"a new file", nullptr}, Case{"an existing file", "base\n"}}) {
    SCOPED_TRACE(c.name);
    const std::string name = c.base == nullptr ? "kept.txt" : "kept-existing.txt";
    GrownFile file;
    ASSERT_NO_FATAL_FAILURE(make_in_root(name, file));
    if (c.base != nullptr) {
      append(file, c.base);
      ASSERT_TRUE(ll_->flush_file(file.ino).has_value());
    }
    append(file, "kept\n");
    server_->controls().lose_answer_next("ApplyOps", 1);
    ASSERT_FALSE(ll_->file_wal()->flush_unless_in_flight(file.ino).has_value());
    ASSERT_TRUE(write_readme(ref({"README.md"}), std::string("fore ") + c.name + "\n").has_value());
    append(file, "newer\n");

    auto next = ll_->file_wal()->flush_unless_in_flight(file.ino);
    ASSERT_TRUE(next.has_value()) << next.error().to_string();
    auto files = repo_->working_files(our_change());
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(files->at(name), file.text);
    EXPECT_EQ(files->at("README.md"), std::string("fore ") + c.name + "\n");
  }
}

// Tries that fail before they are sent (their settlement cannot read the service) carry nothing
// to the service: they are no lost tries. Counted as such, a few of them in an outage pushed the
// try that did land out of the record's list, and once a foreground write settled it the kept
// content was dropped as replaced by a later write of ours.
TEST_F(StaleWriteTest, TriesThatFailBeforeSendingLeaveTheLostTryThatLandedKnown) {
  using namespace std::chrono_literals;
  GrownFile file;
  ASSERT_NO_FATAL_FAILURE(make_in_root("kept.txt", file));
  append(file, "base\n");
  ASSERT_TRUE(ll_->flush_file(file.ino).has_value());
  append(file, "kept\n");
  server_->controls().lose_answer_next("ApplyOps", 1);
  ASSERT_FALSE(ll_->file_wal()->flush_unless_in_flight(file.ino).has_value());
  append(file, "newer\n");

  for (const char* method : {"GetChange", "WatchChangeOps", "SnapshotChange", "ListTree"}) {
    server_->controls().fail_next(method, 100000, grpc::StatusCode::UNAVAILABLE, "down");
  }
  for (int i = 0; i < 9; ++i) {
    ASSERT_FALSE(ll_->file_wal()->flush_unless_in_flight(file.ino).has_value()) << "try " << i;
  }
  server_->controls().clear_faults();
  // Settles the landed try and takes its file into the stored commit.
  ASSERT_TRUE(write_readme(ref({"README.md"}), "fore\n").has_value());

  log::CaptureSink sink(log::Level::Warn);
  auto next = ll_->file_wal()->flush_unless_in_flight(file.ino);
  ASSERT_TRUE(next.has_value()) << next.error().to_string();
  EXPECT_TRUE(
      sink.with_message("dropping kept content: a later write of ours replaced the file").empty());
  auto files = repo_->working_files(our_change());
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->at("kept.txt"), "base\nkept\nnewer\n");
  EXPECT_EQ(files->at("README.md"), "fore\n");
}

// In an outage the write-back's next try cannot tell whether its lost try landed. It asks the
// service once under the write handle and, unanswered, ends unreachable at once with the content
// kept: the handle is soon free for a foreground call (which meets the same outage and gives up
// after its own tries), and once the service answers again the kept content lands.
TEST_F(StaleWriteTest, AWriteBackTryThatCannotSettleItsLostTryLeavesTheWriteHandleAtOnce) {
  using namespace std::chrono_literals;
  auto made = ll_->create(ref({}).ino(), "kept.txt", 0644);
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  const Ino ino = made->entry.ino();
  ASSERT_TRUE(ll_->write(ino, 0, bytes("base\n")).has_value());
  ASSERT_TRUE(ll_->flush_file(ino).has_value());
  ASSERT_TRUE(ll_->write(ino, 5, bytes("kept\n")).has_value());
  InodeRef readme = ref({"README.md"});
  ASSERT_TRUE(ll_->truncate(readme, 0).has_value());
  ASSERT_TRUE(ll_->write(readme.ino(), 0, bytes("fore\n")).has_value());
  server_->controls().lose_answer_next("ApplyOps", 1);
  ASSERT_FALSE(ll_->file_wal()->flush_unless_in_flight(ino).has_value());

  // Whatever the settlement reads fails as unreachable (more than any retry schedule uses).
  for (const char* method :
       {"GetChange", "WatchChangeOps", "SnapshotChange", "ListTree", "ApplyOps"}) {
    server_->controls().fail_next(method, 100000, grpc::StatusCode::UNAVAILABLE, "down");
  }
  const auto reads = calls("GetChange");
  const auto started = std::chrono::steady_clock::now();
  std::expected<void, storage::WalError> tried;
  std::chrono::steady_clock::duration write_back_done{};
  std::thread write_back([&] {
    tried = ll_->file_wal()->flush_unless_in_flight(ino);
    write_back_done = std::chrono::steady_clock::now() - started;
  });
  // The try is under the write handle once it reads the service.
  while (calls("GetChange") == reads && std::chrono::steady_clock::now() - started < 60s) {
    std::this_thread::sleep_for(1ms);
  }
  auto foreground = ll_->flush_file(readme.ino());
  const auto foreground_done = std::chrono::steady_clock::now() - started;
  write_back.join();
  ASSERT_FALSE(tried.has_value());
  ASSERT_FALSE(foreground.has_value());
  EXPECT_TRUE(keeps_unsent_content(foreground.error())) << foreground.error().debug_string();
  // The client's retries alone take about 30 s.
  EXPECT_LT(write_back_done, 12s);
  // A caller's write tries again within its own bound, without the handle between tries.
  EXPECT_LT(foreground_done, 40s);
  auto state = ll_->file_wal()->entry_state(ino);
  ASSERT_TRUE(state.has_value()) << "the kept content went";
  EXPECT_TRUE(state->dirty);

  server_->controls().clear_faults();
  auto next = ll_->file_wal()->flush_unless_in_flight(ino);
  ASSERT_TRUE(next.has_value()) << next.error().to_string();
  ASSERT_TRUE(ll_->flush_file(readme.ino()).has_value());
  auto files = repo_->working_files(our_change());
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->at("kept.txt"), "base\nkept\n");
  EXPECT_EQ(files->at("README.md"), "fore\n");
}

}  // namespace
}  // namespace tulv::inode
