#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "util/log_capture.h"
#include "vcs_fixture.h"

namespace tulv::client {
namespace {

using testing::VcsFixture;

using VcsWrites = VcsFixture;

const vcs::ApplyOpsRequest* apply_request(const test_server::CallRecord& call) {
  return call.request<vcs::ApplyOpsRequest>();
}

TEST_F(VcsWrites, FileOperationsSendOneOpWithTheirFields) {
  ChangeId change = new_change();
  ASSERT_TRUE(client_->create_file(change, "a.txt", "alpha", std::nullopt).has_value());
  ASSERT_TRUE(client_->create_file(change, "run.sh", "#!/bin/sh\n", kModeExecutable).has_value());
  ASSERT_TRUE(client_->create_file(change, "empty.txt", "", std::nullopt).has_value());
  ASSERT_TRUE(client_->modify_file(change, "a.txt", "").has_value());
  ASSERT_TRUE(client_->set_mode(change, "run.sh", kModeFile).has_value());
  ASSERT_TRUE(client_->move_path(change, "a.txt", "b.txt").has_value());
  ASSERT_TRUE(client_->set_symlink(change, "link", "b.txt").has_value());
  ASSERT_TRUE(client_->delete_path(change, "src", true).has_value());
  ASSERT_TRUE(client_->delete_path(change, "empty.txt", false).has_value());

  auto calls = controls().calls("ApplyOps");
  ASSERT_EQ(calls.size(), 9u);
  for (const auto& call : calls) {
    ASSERT_EQ(apply_request(call)->ops_size(), 1);
    EXPECT_EQ(ChangeId::from_wire(apply_request(call)->change_id()), change);
  }
  const auto& created = apply_request(calls[0])->ops(0).create_file();
  EXPECT_EQ(created.mode(), kModeFile);
  EXPECT_EQ(created.data(), "alpha");
  EXPECT_EQ(apply_request(calls[1])->ops(0).create_file().mode(), kModeExecutable);
  // Empty content is present on the wire, not missing.
  EXPECT_EQ(apply_request(calls[2])->ops(0).create_file().content_case(), vcs::CreateFileOp::kData);
  EXPECT_EQ(apply_request(calls[3])->ops(0).modify_file().content_case(), vcs::ModifyFileOp::kData);
  EXPECT_EQ(apply_request(calls[4])->ops(0).set_mode().mode(), kModeFile);
  EXPECT_EQ(apply_request(calls[5])->ops(0).move_path().to_path(), "b.txt");
  EXPECT_EQ(apply_request(calls[6])->ops(0).set_symlink().target(), "b.txt");
  EXPECT_TRUE(apply_request(calls[7])->ops(0).delete_path().recursive());
  EXPECT_FALSE(apply_request(calls[8])->ops(0).delete_path().recursive());

  auto files = repo_->working_files(change.bytes());
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->at("b.txt"), "");
  EXPECT_EQ(files->count("src/main.cc"), 0u);
  EXPECT_EQ(files->count("empty.txt"), 0u);
}

TEST_F(VcsWrites, ExpectedLastOpIdIsAlwaysSentAndFollowsTheAnswers) {
  ChangeId change = new_change();
  EXPECT_EQ(client_->last_op_id(), 0u);
  auto first = client_->create_file(change, "a", "1", std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(client_->last_op_id(), first->last_op_id());
  auto second = client_->modify_file(change, "a", "2");
  ASSERT_TRUE(second.has_value()) << second.error().to_string();

  auto calls = controls().calls("ApplyOps");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(apply_request(calls[0])->has_expected_last_op_id());
  EXPECT_EQ(apply_request(calls[0])->expected_last_op_id(), 0u);
  EXPECT_EQ(apply_request(calls[1])->expected_last_op_id(), first->last_op_id());

  auto snap = client_->snapshot(change, std::nullopt);
  ASSERT_TRUE(snap.has_value()) << snap.error().to_string();
  auto snaps = controls().calls("SnapshotChange");
  ASSERT_EQ(snaps.size(), 1u);
  const auto* request = snaps[0].request<vcs::SnapshotChangeRequest>();
  EXPECT_TRUE(request->has_expected_last_op_id());
  EXPECT_EQ(request->expected_last_op_id(), second->last_op_id());
  EXPECT_FALSE(request->has_message());
  EXPECT_TRUE(snap->has_commit_oid());
}

TEST_F(VcsWrites, StaleWriteIsReturnedAfterOneAttemptWithoutTouchingLastOpId) {
  ChangeId change = new_change();
  client_->set_last_op_id(41);
  log::CaptureSink sink(log::Level::Debug);
  auto result = client_->create_file(change, "a", "1", std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(result.error().message(), "expected_last_op_id does not match current change state");
  EXPECT_EQ(controls().call_count("ApplyOps"), 1u);
  EXPECT_EQ(client_->last_op_id(), 41u);
  EXPECT_TRUE(sink.with_message("retrying gRPC call after transient error").empty());
  // Logged once by apply_ops and once by the wrapper.
  std::vector<std::string> spans;
  for (const auto& e : sink.events()) {
    if (e.field("error")) spans.push_back(e.spans.at(0));
  }
  EXPECT_EQ(spans, (std::vector<std::string>{"apply_ops", "create_file"}));
}

TEST_F(VcsWrites, RetriedWriteResendsEverythingWithAFreshExpectedId) {
  ChangeId change = new_change();
  // The wait between the attempts is where a watcher would raise the value; this one sets it
  // from a stale 5 back to the change's real 0.
  std::shared_ptr<VcsClient> vcs;
  auto env = std::make_shared<RetryEnv>(*clock_.env());
  env->sleep = [&](Nanos, const std::stop_token&) {
    vcs->set_last_op_id(0);
    return true;
  };
  ClientConfig config;
  config.api_key = testing::kApiKey;
  config.vcs_url = "http://" + server_->grpc_address();
  config.retry_env = env;
  auto service = ServiceClient::create(config);
  ASSERT_TRUE(service.has_value());
  vcs = VcsClient::create(**service, repo_->id());
  vcs->set_last_op_id(5);

  controls().fail_next("ApplyOps", 1, grpc::StatusCode::UNAVAILABLE, "blip");
  std::string content(100000, 'x');
  auto result = vcs->create_file(change, "big.bin", content, std::nullopt);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  auto calls = controls().calls("ApplyOps");
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    ASSERT_EQ(apply_request(call)->ops_size(), 1);
    EXPECT_EQ(apply_request(call)->ops(0).create_file().data(), content);
  }
  EXPECT_EQ(apply_request(calls[0])->expected_last_op_id(), 5u);
  EXPECT_EQ(apply_request(calls[1])->expected_last_op_id(), 0u);
  EXPECT_EQ(vcs->last_op_id(), result->last_op_id());
  EXPECT_EQ(repo_->working_files(change.bytes())->at("big.bin"), content);
}

// A write's headers travel with its message: every attempt, a retried one too, still carries the
// credential.
TEST_F(VcsWrites, EveryApplyOpsAttemptCarriesTheCredential) {
  ChangeId change = new_change();
  controls().fail_next("ApplyOps", 2, grpc::StatusCode::UNAVAILABLE, "blip");
  ASSERT_TRUE(client_->modify_file(change, "README.md", "again\n").has_value());
  ASSERT_TRUE(client_->create_file(change, "empty.txt", "", std::nullopt).has_value());
  auto calls = controls().calls("ApplyOps");
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& call : calls) {
    auto auth = call.metadata.find("authorization");
    ASSERT_NE(auth, call.metadata.end());
    EXPECT_EQ(auth->second, std::string("Bearer ") + testing::kApiKey);
  }
  EXPECT_EQ(repo_->working_files(change.bytes())->at("README.md"), "again\n");
}

TEST_F(VcsWrites, CreateFromRevStartsFromEachTarget) {
  // Empty root: no lookup, one parent of 20 zero bytes.
  auto root = client_->create_from_rev(RepoTarget::empty_root(), std::nullopt);
  ASSERT_TRUE(root.has_value()) << root.error().to_string();
  EXPECT_EQ(controls().call_count("ResolveRef") + controls().call_count("GetChange"), 0u);
  auto creates = controls().calls("CreateChange");
  ASSERT_EQ(creates.size(), 1u);
  const auto* request = creates[0].request<vcs::CreateChangeRequest>();
  ASSERT_EQ(request->parent_oids_size(), 1);
  EXPECT_EQ(Oid::from_wire(request->parent_oids(0)), Oid());
  EXPECT_FALSE(request->has_message());

  controls().clear_calls();
  auto from_bookmark = client_->create_from_rev(RepoTarget::bookmark("main"), "");
  ASSERT_TRUE(from_bookmark.has_value()) << from_bookmark.error().to_string();
  EXPECT_EQ(controls().calls("ResolveRef").at(0).request<vcs::ResolveRefRequest>()->ref_name(),
            "refs/heads/main");
  request = controls().calls("CreateChange").at(0).request<vcs::CreateChangeRequest>();
  EXPECT_EQ(Oid::from_wire(request->parent_oids(0)), main_commit_.oid());
  EXPECT_TRUE(request->has_message());
  EXPECT_EQ(request->message(), "");

  controls().clear_calls();
  auto from_change = client_->create_from_rev(RepoTarget::change(main_change_), "msg");
  ASSERT_TRUE(from_change.has_value()) << from_change.error().to_string();
  request = controls().calls("CreateChange").at(0).request<vcs::CreateChangeRequest>();
  EXPECT_EQ(Oid::from_wire(request->parent_oids(0)), main_commit_.oid());
}

TEST_F(VcsWrites, FailedCreationUnderABookmarkIsLoggedAtEveryLevel) {
  controls().fail_next("CreateChange", 1, grpc::StatusCode::FAILED_PRECONDITION, "no");
  log::CaptureSink sink(log::Level::Debug);
  auto result = client_->create_from_rev(RepoTarget::bookmark("main"), std::nullopt);
  ASSERT_FALSE(result.has_value());
  std::vector<std::string> spans;
  for (const auto& e : sink.events()) {
    if (e.field("error")) spans.push_back(e.spans.at(0));
  }
  EXPECT_EQ(spans,
            (std::vector<std::string>{"create_from_commit", "create_from_ref", "create_from_rev"}));
}

TEST_F(VcsWrites, BookmarksAreSentAsGivenAndListedByShortName) {
  ASSERT_TRUE(client_->create_bookmark("feature", main_commit_).has_value());
  ASSERT_TRUE(client_->create_bookmark("refs/heads/odd", main_commit_).has_value());
  auto created = controls().calls("CreateBookmark");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[1].request<vcs::CreateBookmarkRequest>()->bookmark_name(), "refs/heads/odd");
  EXPECT_TRUE(created[0].request<vcs::CreateBookmarkRequest>()->has_commit_oid());

  auto duplicate = client_->create_bookmark("feature", main_commit_);
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().code(), grpc::StatusCode::ALREADY_EXISTS);

  auto moved = client_->move_bookmark("feature", 0, main_commit_);
  ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
  ASSERT_TRUE(moved->has_value());
  EXPECT_EQ((*moved)->bookmark_name(), "feature");

  // 150 more bookmarks make the listing span two pages of the service's size.
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(repo_->create_bookmark(fmt::format("b{:03}", i), main_commit_.bytes()));
  }
  controls().clear_calls();
  std::vector<std::string> names;
  auto stream = client_->list_bookmarks();
  while (auto item = stream.next()) {
    ASSERT_TRUE(item->has_value()) << item->error().to_string();
    names.push_back(**item);
  }
  EXPECT_EQ(names.size(), 153u);
  EXPECT_NE(std::find(names.begin(), names.end(), "main"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "refs/heads/odd"), names.end());
  auto pages = controls().calls("ListRefs");
  ASSERT_EQ(pages.size(), 2u);
  const auto* first = pages[0].request<vcs::ListRefsRequest>();
  EXPECT_EQ(first->prefix(), "refs/heads/");
  EXPECT_TRUE(first->has_page());
  EXPECT_EQ(first->page().ByteSizeLong(), 0u);
  EXPECT_FALSE(first->has_start_after());
  EXPECT_FALSE(pages[1].request<vcs::ListRefsRequest>()->page().page_token().empty());
}

TEST_F(VcsWrites, BookmarkListingHandsOutTheFirstPageThenTheError) {
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(repo_->create_bookmark(fmt::format("b{:03}", i), main_commit_.bytes()));
  }
  auto stream = client_->list_bookmarks();
  auto first = stream.next();
  ASSERT_TRUE(first && first->has_value());
  controls().fail_next("ListRefs", 1, grpc::StatusCode::NOT_FOUND, "gone");
  int names = 1;
  std::optional<VcsError> error;
  while (auto item = stream.next()) {
    if (!*item) {
      error = item->error();
      continue;
    }
    ++names;
  }
  EXPECT_EQ(names, 100);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), grpc::StatusCode::NOT_FOUND);
}

// Records the fields of every span as it opens.
class SpanFieldLog final : public log::Subscriber {
 public:
  log::Level min_level() const override { return log::Level::Debug; }
  void on_span(const log::SpanData& span) override {
    std::vector<std::pair<std::string, std::string>> fields;
    for (const log::Field& f : span.fields()) {
      std::string text;
      if (const auto* s = std::get_if<std::string>(&f.value)) text = *s;
      if (const auto* n = std::get_if<std::uint64_t>(&f.value)) text = std::to_string(*n);
      fields.emplace_back(std::string(f.name), text);
    }
    std::lock_guard lock(mu_);
    spans_.emplace_back(std::string(span.name()), std::move(fields));
  }
  void on_event(const log::Event&) override {}

  // The fields of the last span named `name`.
  std::vector<std::pair<std::string, std::string>> fields_of(const std::string& name) const {
    std::lock_guard lock(mu_);
    for (auto it = spans_.rbegin(); it != spans_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>
      spans_;  // guarded by mu_
};

TEST_F(VcsWrites, BookmarkSpansNameTheBookmark) {
  auto spans = std::make_shared<SpanFieldLog>();
  log::add_subscriber(spans);
  ASSERT_TRUE(client_->create_bookmark("spanned", main_commit_).has_value());
  // Whether the service takes the move does not matter here: the span opens either way.
  (void)client_->move_bookmark("spanned", 7, main_commit_);
  log::remove_subscriber(spans.get());
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(spans->fields_of("create_bookmark"),
            (Fields{{"repo_id", repo_->id()}, {"bookmark_name", "spanned"}}));
  EXPECT_EQ(spans->fields_of("move_bookmark"), (Fields{{"expected_update_seq", "7"},
                                                       {"repo_id", repo_->id()},
                                                       {"bookmark_name", "spanned"}}));
}

TEST_F(VcsWrites, ExtendedAttributesRoundTrip) {
  auto empty = client_->get_xattrs("README.md");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  std::vector<vcs::XattrEntry> entries(2);
  entries[0].set_name("user.a");
  entries[0].set_value("1");
  entries[1].set_name("user.b");
  entries[1].set_value("");
  controls().fail_next("SetXattrs", 1, grpc::StatusCode::UNAVAILABLE, "blip");
  ASSERT_TRUE(client_->set_xattrs("README.md", entries).has_value());
  auto sets = controls().calls("SetXattrs");
  ASSERT_EQ(sets.size(), 2u);
  for (const auto& call : sets) {
    const auto* request = call.request<vcs::SetXattrsRequest>();
    ASSERT_EQ(request->entries_size(), 2);
    EXPECT_EQ(request->entries(0).name(), "user.a");
    EXPECT_TRUE(request->entries(1).has_value());
  }
  auto read = client_->get_xattrs("README.md");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (std::unordered_map<std::string, std::string>{{"user.a", "1"}, {"user.b", ""}}));

  std::vector<vcs::XattrEntry> remove(1);
  remove[0].set_name("user.a");
  auto removed = client_->set_xattrs("README.md", remove);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, std::vector<std::string>{"user.a"});
  EXPECT_FALSE(controls()
                   .calls("SetXattrs")
                   .back()
                   .request<vcs::SetXattrsRequest>()
                   ->entries(0)
                   .has_value());

  auto cleared = client_->clear_xattrs("README.md");
  ASSERT_TRUE(cleared.has_value());
  EXPECT_TRUE(*cleared);
  cleared = client_->clear_xattrs("README.md");
  ASSERT_TRUE(cleared.has_value());
  EXPECT_FALSE(*cleared);
}

// An ApplyOps that the service applied but whose answer was lost: the retry is refused as stale
// because of our own operation. The service's list of the change's operations settles it: the
// call resolves with the operation's id, which counts as ours, and nothing is applied twice.
TEST_F(VcsWrites, ALostAnswerOfAnAppliedWriteResolvesAsOursWithoutApplyingItTwice) {
  struct Case {
    const char* what;
    std::function<VcsResult<vcs::ApplyOpsResponse>(VcsClient&, const ChangeId&)> write;
    std::function<void(const std::map<std::string, std::string>&)> check;
  };
  const Case kCases[] = {
      {"create",
       [](VcsClient& c, const ChangeId& ch) {
         return c.create_file(ch, "new.txt", "made\n", std::nullopt);
       },
       [](const auto& files) { EXPECT_EQ(files.at("new.txt"), "made\n"); }},
      {"modify",
       [](VcsClient& c, const ChangeId& ch) { return c.modify_file(ch, "README.md", "hi\nB\n"); },
       [](const auto& files) { EXPECT_EQ(files.at("README.md"), "hi\nB\n"); }},
      {"delete",
       [](VcsClient& c, const ChangeId& ch) { return c.delete_path(ch, "README.md", false); },
       [](const auto& files) { EXPECT_EQ(files.count("README.md"), 0u); }},
      {"move",
       [](VcsClient& c, const ChangeId& ch) { return c.move_path(ch, "README.md", "moved.md"); },
       [](const auto& files) {
         EXPECT_EQ(files.count("README.md"), 0u);
         EXPECT_EQ(files.at("moved.md"), "hello\n");
       }},
      {"symlink",
       [](VcsClient& c, const ChangeId& ch) { return c.set_symlink(ch, "link", "README.md"); },
       [](const auto& files) { EXPECT_EQ(files.at("link"), "README.md"); }},
      {"mode",
       [](VcsClient& c, const ChangeId& ch) {
         return c.set_mode(ch, "src/main.cc", kModeExecutable);
       },
       [](const auto&) {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ChangeId change = new_change();
    client_->set_last_op_id(repo_->get_change(change.bytes())->last_op_id);
    ASSERT_TRUE(client_->create_file(change, "first.txt", "1", std::nullopt).has_value());
    const std::uint64_t before = client_->last_op_id();
    controls().lose_answer_next("ApplyOps", 1);
    auto written = c.write(*client_, change);
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    auto held = repo_->get_change(change.bytes());
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(written->last_op_id(), held->last_op_id);
    EXPECT_EQ(written->previous_last_op_id(), before);
    EXPECT_EQ(client_->last_op_id(), held->last_op_id);
    EXPECT_TRUE(client_->is_own_op(held->last_op_id));
    // Applied once: the first attempt's, and the retry was refused.
    EXPECT_EQ(controls().calls("ApplyOps").size(), 3u);
    auto files = repo_->working_files(change.bytes());
    ASSERT_TRUE(files.has_value());
    c.check(*files);
    controls().clear_calls();
  }
}

// A call of one attempt (the write-back's) that the service applied but whose answer was lost:
// the call fails as unreachable, and the next call on the change settles that attempt first. Our
// operation counts as ours (its marks go, when the change-operation watcher took it for another
// writer's meanwhile), and the next call is sent on top of it instead of being refused as stale.
TEST_F(VcsWrites, AnUnansweredAttemptIsSettledByTheNextCallAsOurs) {
  struct Case {
    const char* what;
    const char* next;
    bool marked_first;
    // Brief failures of the settling read: retried within its short bound, never the call's.
    int blips = 0;
  };
  const Case kCases[] = {
      {"the same content", "kept\n", false},
      {"newer content", "newer\n", false},
      {"the same content, marked by the watcher first", "kept\n", true},
      {"newer content, marked by the watcher first", "newer\n", true},
      {"newer content, the settling read failing briefly", "newer\n", false, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ChangeId change = new_change();
    client_->set_last_op_id(repo_->get_change(change.bytes())->last_op_id);
    client_->unseen().follow(change);
    controls().lose_answer_next("ApplyOps", 1);
    auto lost = client_->modify_file(change, "README.md", "kept\n", Attempts::One);
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error().code(), grpc::StatusCode::UNAVAILABLE) << lost.error().to_string();
    const std::uint64_t landed = repo_->get_change(change.bytes())->last_op_id;
    ASSERT_EQ(repo_->working_files(change.bytes())->at("README.md"), "kept\n");
    if (c.marked_first) {
      // What the change-operation watcher does with an operation it does not know as ours.
      client_->unseen().classify(change, landed, client_->is_own_op(landed),
                                 {{"README.md", false}});
      client_->raise_last_op_id(landed);
    }
    if (c.blips > 0) {
      controls().fail_next("GetChange", c.blips, grpc::StatusCode::UNAVAILABLE, "blip");
    }

    auto next = client_->modify_file(change, "README.md", c.next, Attempts::One);
    ASSERT_TRUE(next.has_value()) << next.error().to_string();
    EXPECT_EQ(repo_->working_files(change.bytes())->at("README.md"), c.next);
    const std::uint64_t last = repo_->get_change(change.bytes())->last_op_id;
    EXPECT_EQ(last, landed + 1);
    EXPECT_EQ(next->last_op_id(), last);
    EXPECT_EQ(client_->last_op_id(), last);
    EXPECT_TRUE(client_->is_own_op(landed));
    EXPECT_FALSE(client_->unseen().marks(change, "README.md"));
  }
}

// Two kept batches, the first landed, the second unreadable for now: the settlement fails, yet
// the first counts as ours and its file reaches the caller at once (no later settlement names it
// again); the second stays kept and is settled by the next call.
TEST_F(VcsWrites, ASettlementThatFailsPartwayStillHandsOutTheFilesOfTheBatchesThatLanded) {
  RetryConfig retry;
  retry.attempt_time_limit = std::chrono::milliseconds(500);
  auto client = VcsClient::create(*service_, testing::kApiKey, repo_->id(), retry);
  ChangeId change = new_change();
  const std::uint64_t before = repo_->get_change(change.bytes())->last_op_id;
  client->set_last_op_id(before);
  // The second batch is sent first and held at the service until its deadline, so that it is
  // kept after the first, which lands meanwhile with its answer lost.
  controls().park_next("ApplyOps", 1);
  std::optional<VcsResult<vcs::ApplyOpsResponse>> held;
  std::thread second([&] {
    held = client->create_file(change, "held.txt", "held\n", std::nullopt, Attempts::One);
  });
  ASSERT_TRUE(controls().wait_parked("ApplyOps", 1, std::chrono::seconds(10)));
  controls().lose_answer_next("ApplyOps", 1);
  auto landed = client->create_file(change, "landed.txt", "landed\n", std::nullopt, Attempts::One);
  second.join();
  ASSERT_FALSE(landed.has_value());
  ASSERT_TRUE(held.has_value() && !held->has_value());
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (controls().parked("ApplyOps") > 0 && std::chrono::steady_clock::now() < patience) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(controls().parked("ApplyOps"), 0) << "the service never saw the held attempt end";
  const std::uint64_t ours = repo_->get_change(change.bytes())->last_op_id;
  ASSERT_EQ(ours, before + 1);

  // The first batch's reads go through; the second's first read fails for longer than its bound.
  controls().delay_next("GetChange", 1, std::chrono::milliseconds(0));
  controls().fail_next("GetChange", 1000, grpc::StatusCode::UNAVAILABLE, "down");
  auto partway = client->settle_unanswered(change);
  controls().clear_faults();
  ASSERT_FALSE(partway.done.has_value());
  EXPECT_EQ(partway.done.error().code(), grpc::StatusCode::UNAVAILABLE);
  ASSERT_EQ(partway.left.size(), 1u);
  EXPECT_EQ(partway.left[0].path, "landed.txt");
  EXPECT_EQ(partway.left[0].blob, blob_oid("landed\n"));
  EXPECT_TRUE(client->is_own_op(ours));
  EXPECT_EQ(client->last_op_id(), ours);

  controls().clear_calls();
  auto rest = client->settle_unanswered(change);
  ASSERT_TRUE(rest.done.has_value()) << rest.done.error().to_string();
  EXPECT_TRUE(rest.left.empty());
  EXPECT_EQ(controls().call_count("GetChange"), 1u) << "the held batch was not kept";
  auto files = repo_->working_files(change.bytes());
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->count("held.txt"), 0u);
  EXPECT_EQ(files->at("landed.txt"), "landed\n");
}

// The attempt without an answer was not applied, and another writer's operation came before the
// retry: the refusal stands, also when later operations touch our paths.
TEST_F(VcsWrites, ALostAttemptThatDidNotLandLeavesTheStaleRefusal) {
  ChangeId change = new_change();
  ASSERT_TRUE(client_->create_file(change, "first.txt", "1", std::nullopt).has_value());
  const std::uint64_t before = client_->last_op_id();
  // The other writer writes in the retry's wait.
  ClientConfig config;
  config.base_url = "http://127.0.0.1:9/v1";
  config.api_key = testing::kApiKey;
  config.vcs_url = "http://" + server_->grpc_address();
  auto fake = clock_.env();
  auto other_writes = [this, change] {
    ASSERT_TRUE(repo_
                    ->apply_ops(change.bytes(), std::nullopt,
                                {test_server::ModifyFile{"first.txt", {"other\n", std::nullopt}}})
                    .has_value());
    ASSERT_TRUE(repo_
                    ->apply_ops(change.bytes(), std::nullopt,
                                {test_server::ModifyFile{"README.md", {"other\n", std::nullopt}}})
                    .has_value());
  };
  config.retry_env = std::make_shared<const RetryEnv>(RetryEnv{
      .now = fake->now,
      .sleep =
          [&](Nanos, const std::stop_token&) {
            other_writes();
            return true;
          },
      .random_fraction = fake->random_fraction,
  });
  auto service = ServiceClient::create(std::move(config));
  ASSERT_TRUE(service.has_value());
  auto client = VcsClient::create(**service, repo_->id());
  client->set_last_op_id(before);

  controls().fail_next("ApplyOps", 1, grpc::StatusCode::UNAVAILABLE, "connection reset");
  auto written = client->modify_file(change, "README.md", "mine\n");
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().is_stale_write()) << written.error().to_string();
  EXPECT_EQ(client->last_op_id(), before);
  auto files = repo_->working_files(change.bytes());
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->at("README.md"), "other\n");
}

// The operation right after an unanswered attempt's expected id names the write's path, but it is
// another writer's: the operation list names paths only, so it is never taken for ours by them.
// An attempt that did not land keeps the stale refusal (the change holds other bytes); one that
// landed and was written over before the retry cannot be told apart: its outcome is unknown.
TEST_F(VcsWrites, AnotherWritersOperationOnTheSamePathIsNotTakenForALostAnswer) {
  struct Case {
    const char* what;
    bool landed;
  };
  for (const Case c : {Case{"not landed", false}, Case{"landed, then written over", true}}) {
    SCOPED_TRACE(c.what);
    ChangeId change = new_change();
    client_->set_last_op_id(repo_->get_change(change.bytes())->last_op_id);
    ASSERT_TRUE(client_->create_file(change, "first.txt", "1", std::nullopt).has_value());
    const std::uint64_t before = client_->last_op_id();
    ClientConfig config;
    config.base_url = "http://127.0.0.1:9/v1";
    config.api_key = testing::kApiKey;
    config.vcs_url = "http://" + server_->grpc_address();
    auto fake = clock_.env();
    // The other writer writes the same path in the retry's wait.
    config.retry_env = std::make_shared<const RetryEnv>(RetryEnv{
        .now = fake->now,
        .sleep =
            [&](Nanos, const std::stop_token&) {
              EXPECT_TRUE(
                  repo_
                      ->apply_ops(change.bytes(), std::nullopt,
                                  {test_server::ModifyFile{"README.md", {"other\n", std::nullopt}}})
                      .has_value());
              return true;
            },
        .random_fraction = fake->random_fraction,
    });
    auto service = ServiceClient::create(std::move(config));
    ASSERT_TRUE(service.has_value());
    auto client = VcsClient::create(**service, repo_->id());
    client->set_last_op_id(before);

    if (c.landed) {
      controls().lose_answer_next("ApplyOps", 1);
    } else {
      controls().fail_next("ApplyOps", 1, grpc::StatusCode::UNAVAILABLE, "connection reset");
    }
    auto written = client->modify_file(change, "README.md", "mine\n");
    ASSERT_FALSE(written.has_value()) << "resolved with op " << written->last_op_id();
    if (c.landed) {
      EXPECT_FALSE(written.error().is_stale_write());
      EXPECT_EQ(written.error().code(), grpc::StatusCode::UNAVAILABLE);
      EXPECT_NE(written.error().message().find("the write's outcome is unknown"), std::string::npos)
          << written.error().to_string();
    } else {
      EXPECT_TRUE(written.error().is_stale_write()) << written.error().to_string();
    }
    EXPECT_EQ(client->last_op_id(), before);
    auto files = repo_->working_files(change.bytes());
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(files->at("README.md"), "other\n");
  }
}

// Refused as stale because another writer's operations came first: when none of them touches the
// write's paths, their paths are marked (the view does not show them yet) and the write is sent
// again expecting the change's newest operation; when one does, the refusal stands.
TEST_F(VcsWrites, AStaleWriteIsSentAgainWhenOtherWritersTouchedNoneOfItsPaths) {
  ChangeId change = new_change();
  client_->unseen().follow(change);
  ASSERT_TRUE(client_->create_file(change, "mine/a.txt", "1", std::nullopt).has_value());
  const std::uint64_t before = client_->last_op_id();
  auto other = [&](test_server::FileOp op) {
    auto applied = repo_->apply_ops(change.bytes(), std::nullopt, {std::move(op)});
    EXPECT_TRUE(applied.has_value());
    return applied ? applied->last_op_id : 0;
  };
  other(test_server::CreateFile{"theirs/b.txt", {"b\n", std::nullopt}});
  const std::uint64_t theirs =
      other(test_server::ModifyFile{"README.md", {"theirs\n", std::nullopt}});

  auto written = client_->modify_file(change, "mine/a.txt", "2");
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_EQ(written->previous_last_op_id(), theirs);
  EXPECT_EQ(client_->last_op_id(), written->last_op_id());
  auto calls = controls().calls("ApplyOps");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(apply_request(calls[1])->expected_last_op_id(), before);
  EXPECT_EQ(apply_request(calls[2])->expected_last_op_id(), theirs);
  // Their paths wait for the view: a write to one is refused before it is sent.
  EXPECT_FALSE(client_->unseen().empty());
  auto onto_theirs = client_->modify_file(change, "README.md", "mine\n");
  ASSERT_FALSE(onto_theirs.has_value());
  EXPECT_TRUE(onto_theirs.error().is_stale_write());
  EXPECT_EQ(controls().calls("ApplyOps").size(), 3u);

  // Another writer's operation on our path: refused, nothing sent again, nothing raised.
  const std::uint64_t ours = client_->last_op_id();
  other(test_server::ModifyFile{"mine/a.txt", {"theirs\n", std::nullopt}});
  controls().clear_calls();
  auto refused = client_->modify_file(change, "mine/a.txt", "3");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_stale_write());
  EXPECT_EQ(controls().calls("ApplyOps").size(), 1u);
  EXPECT_EQ(client_->last_op_id(), ours);
  auto files = repo_->working_files(change.bytes());
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->at("mine/a.txt"), "theirs\n");
  EXPECT_EQ(files->at("README.md"), "theirs\n");
}

// The view may come to hold another writer's commit before our expected id passes its
// operations (the change-operation stream is behind the evolution log). A write to a path of
// such an operation builds on what the view shows, so its refusal lists the operation and sends
// again; marked then, it would stay refused with the view equal to the service, as no later
// commit comes to clear the mark.
TEST_F(VcsWrites, AStaleWriteIsSentAgainOverOperationsTheViewHoldsAlready) {
  ChangeId change = new_change();
  client_->unseen().follow(change);
  ASSERT_TRUE(client_->create_file(change, "mine/a.txt", "1", std::nullopt).has_value());
  const std::uint64_t before = client_->last_op_id();
  auto applied =
      repo_->apply_ops(change.bytes(), std::nullopt,
                       {test_server::ModifyFile{"mine/a.txt", {"1 theirs\n", std::nullopt}}});
  ASSERT_TRUE(applied.has_value());
  // What the evolution-log watcher does once the view holds the commit of their operation.
  client_->unseen().clear_through(change, applied->last_op_id);

  auto written = client_->modify_file(change, "mine/a.txt", "1 theirs\nmine\n");
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  auto calls = controls().calls("ApplyOps");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(apply_request(calls[1])->expected_last_op_id(), before);
  EXPECT_EQ(apply_request(calls[2])->expected_last_op_id(), applied->last_op_id);
  EXPECT_TRUE(client_->unseen().empty());
  // A later operation of theirs on the path is still one the view does not show.
  auto later =
      repo_->apply_ops(change.bytes(), std::nullopt,
                       {test_server::ModifyFile{"mine/a.txt", {"theirs again\n", std::nullopt}}});
  ASSERT_TRUE(later.has_value());
  auto refused = client_->modify_file(change, "mine/a.txt", "mine again\n");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_stale_write());
  EXPECT_TRUE(client_->unseen().marks(change, "mine/a.txt"));
}

// Another writer that lands an operation on other paths in the moment before each of our sends,
// several times in a row, keeps the write waiting, not refused: each time its operations are
// taken in and the write is sent again on top of them.
TEST_F(VcsWrites, AStaleWriteOutlastsAnotherWriterLandingBeforeEachResend) {
  ChangeId change = new_change();
  client_->unseen().follow(change);
  ASSERT_TRUE(client_->create_file(change, "mine/a.txt", "1", std::nullopt).has_value());
  constexpr int kLanded = 8;
  controls().park_next("ApplyOps", kLanded);
  std::thread other([&] {
    // Counted across the sends, so that the next parked send is never taken for the last one.
    std::size_t seen = 0;
    for (int i = 0; i < kLanded; ++i) {
      const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!(controls().call_count("ApplyOps") > seen && controls().parked("ApplyOps") > 0) &&
             std::chrono::steady_clock::now() < patience) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (controls().parked("ApplyOps") == 0) {
        ADD_FAILURE() << "send " << i << " never came";
        break;
      }
      seen = controls().call_count("ApplyOps");
      auto applied = repo_->apply_ops(
          change.bytes(), std::nullopt,
          {test_server::CreateFile{"theirs/" + std::to_string(i) + ".txt", {"b\n", std::nullopt}}});
      EXPECT_TRUE(applied.has_value());
      controls().release("ApplyOps", 1);
    }
    controls().clear_faults();
  });
  auto written = client_->modify_file(change, "mine/a.txt", "2");
  other.join();
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  auto files = repo_->working_files(change.bytes());
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->at("mine/a.txt"), "2");
  for (int i = 0; i < kLanded; ++i) {
    EXPECT_EQ(files->at("theirs/" + std::to_string(i) + ".txt"), "b\n");
  }
}

// A write the service never answers ends at its attempt's deadline and changes nothing there;
// with one attempt the call ends after it, as the write-back wants, else the schedule retries.
TEST_F(VcsWrites, AnApplyOpsAttemptTheServiceNeverAnswersEndsAtItsDeadline) {
  RetryConfig retry;
  retry.attempt_time_limit = std::chrono::milliseconds(200);
  auto client = VcsClient::create(*service_, testing::kApiKey, repo_->id(), retry);
  // Connected first: on a loaded machine making the connection alone can take the attempt's
  // 200 ms, and an attempt that never reached the service says nothing about its deadline.
  ASSERT_TRUE(client->get_xattrs("README.md").has_value());
  struct Case {
    Attempts attempts;
    bool retried;
  };
  for (const Case c : {Case{Attempts::One, false}, Case{Attempts::Retried, true}}) {
    SCOPED_TRACE(c.retried ? "retried" : "one attempt");
    ChangeId change = new_change();
    controls().park_next("ApplyOps", 1000);
    auto written = client->modify_file(change, "README.md", "never\n", c.attempts);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code(), grpc::StatusCode::DEADLINE_EXCEEDED)
        << written.error().to_string();
    const std::size_t calls = controls().calls("ApplyOps").size();
    if (c.retried) {
      EXPECT_GT(calls, 1u);
    } else {
      EXPECT_EQ(calls, 1u);
    }
    // A parked attempt ends unapplied once the service sees that its client gave up; releasing
    // it before then would let it apply after the call had already failed.
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (controls().parked("ApplyOps") > 0 && std::chrono::steady_clock::now() < patience) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(controls().parked("ApplyOps"), 0) << "the service never saw the attempt end";
    controls().clear_faults();
    auto files = repo_->working_files(change.bytes());
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(files->at("README.md"), "hello\n");
    controls().clear_calls();
  }
}

TEST_F(VcsWrites, NonUtf8AttributeValueFailsWithoutRetry) {
  EXPECT_TRUE(
      repo_->set_xattrs("README.md", {{"user.ok", "fine"}, {"user.bad", "\xff\xfe"}}).empty());
  auto read = client_->get_xattrs("README.md");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(read.error().message(), "non-UTF-8 xattr value (server contract violated)");
  EXPECT_EQ(controls().call_count("GetXattrs"), 1u);
}

}  // namespace
}  // namespace tulv::client
