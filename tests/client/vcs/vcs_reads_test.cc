/*
 * Runs the client's read calls against the fixture's test service and checks the answer, the
 * requests that arrived and what was logged. Each test seeds state through `repo_` or queues a
 * fault through `controls()`, then makes the call and compares. Faults have to be queued, and a
 * log sink opened, before the call they are meant for. Recorded calls pile up until
 * `clear_calls()`, so a count covers everything since the last clear. Retry waits go through an
 * injected clock, which lets long schedules be checked by their attempts and logged delays.
 */
#include <gtest/gtest.h>

#include <thread>

#include "util/clock.h"
#include "util/log_capture.h"
#include "vcs_fixture.h"

namespace tulv::client {
namespace {

using testing::VcsFixture;

using VcsReads = VcsFixture;

TEST_F(VcsReads, GetChangeSendsFlagFalseAndReturnsConflictsInOrder) {
  auto a = repo_->put_blob("a");
  auto b = repo_->put_blob("b");
  // The paths are stored in reverse alphabetical order, so sorting them anywhere on the way would
  // fail the index checks below.
  ASSERT_TRUE(
      repo_->set_conflicts(main_change_.bytes(), {{"z.txt", {a, b}, {}}, {"a.txt", {b}, {a}}})
          .has_value());
  auto read = client_->get_change(main_change_);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  ASSERT_EQ(read->conflicts.size(), 2u);
  EXPECT_EQ(read->conflicts[0].path(), "z.txt");
  EXPECT_EQ(read->conflicts[1].path(), "a.txt");
  auto calls = controls().calls("GetChange");
  ASSERT_EQ(calls.size(), 1u);
  const auto* request = calls[0].request<vcs::GetChangeRequest>();
  ASSERT_NE(request, nullptr);
  // A field left unset would also read as false, so presence is checked apart from the value.
  EXPECT_TRUE(request->has_include_files());
  EXPECT_FALSE(request->include_files());
  EXPECT_EQ(request->repo_id(), repo_->id());
}

TEST_F(VcsReads, ResolveRevOfEachTarget) {
  auto bookmark = client_->resolve_rev(RepoTarget::bookmark("main"));
  ASSERT_TRUE(bookmark.has_value()) << bookmark.error().to_string();
  EXPECT_EQ(*bookmark, (ResolvedRev{main_change_, main_commit_}));
  auto refs = controls().calls("ResolveRef");
  ASSERT_EQ(refs.size(), 1u);
  // The short name "main" must reach the service as a full ref name.
  EXPECT_EQ(refs[0].request<vcs::ResolveRefRequest>()->ref_name(), "refs/heads/main");

  auto change = client_->resolve_rev(RepoTarget::change(main_change_));
  ASSERT_TRUE(change.has_value()) << change.error().to_string();
  EXPECT_EQ(*change, (ResolvedRev{main_change_, main_commit_}));

  // Cleared so that the check over all methods below proves the empty root is resolved without a
  // single request.
  controls().clear_calls();
  auto root = client_->resolve_rev(RepoTarget::empty_root());
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(*root, (ResolvedRev{ChangeId(), CommitId()}));
  EXPECT_TRUE(controls().calls().empty());

  auto missing = client_->resolve_rev(RepoTarget::bookmark("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(VcsReads, TransientFailuresAreRetriedWithFreshAttempts) {
  // Four failures and then a success make five attempts with four waits between them.
  controls().fail_next("GetCommit", 4, grpc::StatusCode::UNAVAILABLE, "down");
  log::CaptureSink sink(log::Level::Warn);
  auto commit = client_->get_commit(main_commit_);
  ASSERT_TRUE(commit.has_value()) << commit.error().to_string();
  EXPECT_EQ(Oid::from_wire(commit->oid()), main_commit_.oid());
  // Every attempt is a call of its own that carries the credential.
  auto calls = controls().calls("GetCommit");
  ASSERT_EQ(calls.size(), 5u);
  for (const auto& call : calls) {
    auto auth = call.metadata.find("authorization");
    ASSERT_NE(auth, call.metadata.end());
    EXPECT_EQ(auth->second, std::string("Bearer ") + testing::kApiKey);
  }
  auto warnings = sink.with_message("retrying gRPC call after transient error");
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(warnings[0].field_text("grpc_code"), "The service is currently unavailable");
  // The first and fourth delays fit a doubling wait: 100, 200, 400, 800 ms.
  EXPECT_EQ(warnings[0].field_text("retry_after"), "100ms");
  EXPECT_EQ(warnings[3].field_text("retry_after"), "800ms");
  EXPECT_EQ(clock_.sleeps().size(), 4u);
}

TEST_F(VcsReads, PermanentFailureIsReturnedOnceAndLoggedInItsSpan) {
  // The quotes in the message show how each text form below escapes them.
  controls().fail_next("GetCommit", 1, grpc::StatusCode::PERMISSION_DENIED, "no \"way\"");
  // The failure is logged at Debug, so a sink opened at Warn would miss it.
  log::CaptureSink sink(log::Level::Debug);
  auto commit = client_->get_commit(main_commit_);
  ASSERT_FALSE(commit.has_value());
  EXPECT_EQ(commit.error().code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(controls().call_count("GetCommit"), 1u);
  std::vector<log::CapturedEvent> errors;
  for (const auto& e : sink.events()) {
    if (e.field("error")) errors.push_back(e);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, log::Level::Debug);
  EXPECT_EQ(errors[0].target, "tulv_dev::client::vcs");
  ASSERT_FALSE(errors[0].spans.empty());
  EXPECT_EQ(errors[0].spans[0], "get_commit");
  // The log field holds the debug form of the whole status, while the wrapped error further down
  // gives the operation, its subject and a readable code.
  EXPECT_EQ(errors[0].field_text("error"),
            "Grpc(Status { code: PermissionDenied, message: \"no \\\"way\\\"\", details: [], "
            "metadata: {}, source: None })");
  ErrorWithContext wrapped("get_commit", "abc in acme/site", commit.error());
  EXPECT_EQ(wrapped.to_string(),
            "get_commit on abc in acme/site: code: 'The caller does not have permission to "
            "execute the specified operation', message: \"no \\\"way\\\"\"");
}

// One failed request passes through two instrumented calls, and each logs it as it returns. The
// inner call logs first, and the first entry of an event's span list is the innermost span, hence
// get_change before resolve_rev.
TEST_F(VcsReads, NestedFailureIsLoggedOncePerSpan) {
  controls().fail_next("GetChange", 1, grpc::StatusCode::NOT_FOUND, "gone");
  log::CaptureSink sink(log::Level::Debug);
  auto resolved = client_->resolve_rev(RepoTarget::change(main_change_));
  ASSERT_FALSE(resolved.has_value());
  std::vector<std::string> spans;
  for (const auto& e : sink.events()) {
    // An event outside any span is kept as an empty name, so it fails the comparison instead of
    // being skipped.
    if (e.field("error")) spans.push_back(e.spans.empty() ? "" : e.spans[0]);
  }
  EXPECT_EQ(spans, (std::vector<std::string>{"get_change", "resolve_rev"}));
}

TEST_F(VcsReads, GivesUpAfterThirtySecondsOfTransientFailures) {
  // More failures are queued than the retry budget can use up, so it is time and not a success
  // that ends the call.
  controls().fail_next("GetCommit", 100, grpc::StatusCode::DEADLINE_EXCEEDED, "slow");
  log::CaptureSink sink(log::Level::Warn);
  auto commit = client_->get_commit(main_commit_);
  ASSERT_FALSE(commit.has_value());
  EXPECT_EQ(commit.error().code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // With plain doubling from 100 ms, eight waits add up to 25.5 s, and a ninth of 25.6 s would
  // pass the thirty seconds. That gives nine attempts but eight warnings, as the last failure is
  // returned without a retry being announced.
  EXPECT_EQ(controls().call_count("GetCommit"), 9u);
  EXPECT_EQ(sink.events().size(), 8u);
}

// gRPC reports a unary answer that ends OK without a message as UNIMPLEMENTED; it is a
// truncated answer, retried as Internal "Missing response message.".
TEST_F(VcsReads, AnswerEndingWithoutAMessageIsRetriedAsMissing) {
  // `call` reduces each read to a common result type, so one loop can check calls that report
  // failure differently; `method` is the name under which faults are queued and calls counted.
  struct Case {
    const char* method;
    std::function<VcsResult<int>()> call;
  };
  auto tree = repo_->commit_tree(main_commit_.bytes());
  ASSERT_TRUE(tree.has_value());
  const TreeId root(testing::to_oid(*tree));
  const Case cases[] = {
      {"GetCommit",
       [&]() -> VcsResult<int> {
         auto commit = client_->get_commit(main_commit_);
         if (!commit) return std::unexpected(commit.error());
         return 0;
       }},
      {"ListTree",
       [&]() -> VcsResult<int> {
         auto listing = client_->list_tree(root);
         // A listing reports a failure as an item, so it has to be read until an error or the end
         // shows up.
         while (auto item = listing.next()) {
           if (!*item) return std::unexpected(item->error());
         }
         return 0;
       }},
  };
  for (const Case& c : cases) {
    controls().clear_calls();
    // One omitted answer costs one extra attempt: two calls and a single warning.
    controls().omit_answer_next(c.method, 1);
    log::CaptureSink sink(log::Level::Warn);
    auto once = c.call();
    ASSERT_TRUE(once.has_value()) << c.method << ": " << once.error().to_string();
    EXPECT_EQ(controls().call_count(c.method), 2u) << c.method;
    auto warnings = sink.with_message("retrying gRPC call after transient error");
    ASSERT_EQ(warnings.size(), 1u) << c.method;
    EXPECT_EQ(warnings[0].field_text("grpc_code"), "Internal error") << c.method;

    controls().omit_answer_next(c.method, 100);
    auto always = c.call();
    ASSERT_FALSE(always.has_value()) << c.method;
    EXPECT_EQ(always.error().code(), grpc::StatusCode::INTERNAL) << c.method;
    EXPECT_EQ(always.error().message(), "Missing response message.") << c.method;
    // The calls were not cleared since the first half, so its two attempts are added to the nine
    // of the exhausted schedule.
    EXPECT_EQ(controls().call_count(c.method), 2u + 9u) << c.method;
  }
}

TEST_F(VcsReads, AbandonedCallsStopWaitingToRetry) {
  // Nothing advances this clock, so the retry wait cannot run out by itself and has to be ended by
  // `abandon_calls()`.
  auto clock = std::make_shared<util::ManualClock>();
  ClientConfig config;
  config.vcs_url = "http://" + server_->grpc_address();
  config.api_key = testing::kApiKey;
  config.retry_env = RetryEnv::from_clock(clock);
  auto service = *ServiceClient::create(config);
  auto client = VcsClient::create(*service, repo_->id());
  controls().fail_next("GetCommit", 5, grpc::StatusCode::UNAVAILABLE, "down");
  // Starts as an error with code OK, so the UNAVAILABLE check below cannot pass unless the thread
  // stored a result.
  VcsResult<vcs::Commit> commit = std::unexpected(VcsError::grpc(grpc::StatusCode::OK, ""));
  std::thread caller([&] { commit = client->get_commit(main_commit_); });
  // Returns once the caller sits in its retry wait. Abandoning earlier could hit the call before
  // its first attempt had failed, which is another case.
  clock->wait_for_sleepers(1);
  service->abandon_calls();
  caller.join();
  ASSERT_FALSE(commit.has_value());
  // The caller gets the error of the attempt that did run, not one about being abandoned, and no
  // second attempt is sent.
  EXPECT_EQ(commit.error().code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(controls().call_count("GetCommit"), 1u);
}

}  // namespace
}  // namespace tulv::client
