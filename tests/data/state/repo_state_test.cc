/*
 * Covers the life of a repository's state: the first load, what it asks of the service, the change
 * it keeps for a later taker, failed loads, removal and reloading. It also checks how registering
 * an organisation again alters its mounted and read-only names. Loading an unlisted repository
 * costs one REST request, and a bookmark adds gRPC calls; the tests count both to prove that
 * stored state is reused and that failures store nothing.
 */
#include <latch>
#include <thread>
#include <vector>

#include "data_fixture.h"
#include "testing/server/rest/rest_server.h"

namespace tulv::data::testing {
namespace {

using RepoStateTest = DataFixture;

TEST_F(RepoStateTest, LoadsOnceAndKeepsTheFirstRevision) {
  load();
  EXPECT_EQ(rest_requests(), 1u);
  EXPECT_EQ(calls("ResolveRef"), 1u);

  // A later call with another revision changes nothing and asks nothing.
  load(RevSelector::empty_root());
  EXPECT_EQ(rest_requests(), 1u);
  EXPECT_EQ(calls("ResolveRef"), 1u);

  auto current = data_->current_change("acme", "site");
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->change_id, main_change_);
  EXPECT_EQ(current->commit_id, main_commit_);
  auto handle = data_->writeable("acme", "site");
  ASSERT_TRUE(handle.has_value());
  // Loading selects a change to read; there is none to write to until one is edited or ensured.
  EXPECT_FALSE(handle->state()->has_change);
}

TEST_F(RepoStateTest, AListedRepositoryLoadsInTwoCallsAndKeepsItsChangeForTheWatchers) {
  // A lookup reads the listing first: its record names the repository's id.
  ASSERT_TRUE(data_->get_repo("acme", "site").has_value());
  load();
  // The one request is the earlier listing: with the id known from its record, load() needs no
  // REST request of its own.
  EXPECT_EQ(rest_requests(), 1u);
  EXPECT_EQ(calls("ResolveRef"), 1u);
  EXPECT_EQ(calls("GetChange"), 1u);
  // The change's answer named its commit's root tree.
  auto root = data_->resolve_root_tree("acme", "site");
  ASSERT_TRUE(root.has_value()) << root.error().to_string();
  EXPECT_EQ(root->oid(), main_tree());
  // The root came with the GetChange answer, so the commit itself is not read.
  EXPECT_EQ(calls("GetCommit"), 0u);

  // The answer goes to whoever asks for that change first, and only to it.
  auto created = repo_->create_change({main_commit_.bytes()}, std::nullopt);
  ASSERT_TRUE(created.has_value());
  const client::ChangeId other = to_change(created->id);
  EXPECT_FALSE(data_->take_loaded_change("acme", "site", other).has_value());
  load();
  auto taken = data_->take_loaded_change("acme", "site", main_change_);
  // The answer is gone by now. The load() above finds the state in place and reads nothing new, so
  // even main's own change has nothing left to take.
  EXPECT_FALSE(taken.has_value());
}

TEST_F(RepoStateTest, TheLoadedChangeIsTakenOnceWithItsFailure) {
  struct Case {
    const char* name;
    bool fail;
  };
  for (const Case c : {Case{"answered", false}, Case{"failed", true}}) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh load, because existing state would be kept. In the first case there
    // is nothing to remove yet.
    data_->remove_repo_state("acme", "site");
    if (c.fail) controls().fail_next("GetChange", 1, grpc::StatusCode::NOT_FOUND, "no change");
    // A failed read of the change leaves the state loaded: the registration reports it.
    load();
    auto taken = data_->take_loaded_change("acme", "site", main_change_);
    // The outer value says that an outcome was kept for this change; the inner one says whether
    // GetChange succeeded.
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->has_value(), !c.fail);
    if (c.fail) {
      EXPECT_NE(taken->error().to_string().find("no change"), std::string::npos);
    } else {
      EXPECT_EQ(client::ChangeId::from_wire((*taken)->change.id()), main_change_);
    }
    // Taking removes the outcome, a failure just as much as an answer.
    EXPECT_FALSE(data_->take_loaded_change("acme", "site", main_change_).has_value());
  }
}

TEST_F(RepoStateTest, ConcurrentFirstUsesLeaveOneState) {
  constexpr int kThreads = 8;
  // Each thread waits until all eight have arrived, so that the first uses overlap.
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  std::vector<int> ok(kThreads, 0);  // not vector<bool>: each thread writes its own element
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      ok[i] = data_->ensure_repo_state("acme", "site", RevSelector::bookmark("main")).has_value();
    });
  }
  // Joining first makes the threads' writes to ok visible and final before they are read.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(ok[i]) << i;

  auto a = data_->repo_state("acme", "site");
  auto b = data_->repo_state("acme", "site");
  ASSERT_TRUE(a && b);
  // Two separate lookups must hand out the same write state and client, whichever thread's load
  // was kept.
  EXPECT_EQ(a->write.get(), b->write.get());
  EXPECT_EQ(a->client.get(), b->client.get());
}

TEST_F(RepoStateTest, EmptyRootLoadsZeroIdsWithoutAGrpcCall) {
  load(RevSelector::empty_root());
  EXPECT_EQ(calls("ResolveRef"), 0u);
  EXPECT_EQ(calls("GetChange"), 0u);
  auto state = data_->repo_state("acme", "site");
  ASSERT_TRUE(state.has_value());
  // The same as a default WriteState: zero ids and no change to write to.
  EXPECT_EQ(state->read_write_state(), WriteState{});
}

TEST_F(RepoStateTest, StateBeforeLoadingIsAnInternalFault) {
  auto state = data_->repo_state("acme", "site");
  ASSERT_FALSE(state.has_value());
  // The text up to and including "(at " is exactly 50 characters long. The comparison below cuts
  // there, because the source location that follows may differ between operations.
  const std::string text = state.error().to_string();
  EXPECT_TRUE(text.starts_with("internal tulv bug: repo state not initialized (at ")) << text;
  EXPECT_NE(text.find("tulv_data.cc:"), std::string::npos) << text;
  // Every repository operation reports the same.
  EXPECT_EQ(data_->current_change("acme", "site").error().to_string().substr(0, 50),
            text.substr(0, 50));
  EXPECT_FALSE(data_->write_target("acme", "site").has_value());
  EXPECT_FALSE(data_->advance_commit("acme", "site", main_change_, main_commit_).has_value());
}

TEST_F(RepoStateTest, LoadFailuresStoreNothing) {
  struct Case {
    const char* name;
    std::string org;
    std::string repo;
    RevSelector rev;
    int rest_status;  // scripted REST answer; 0 for none
    std::string expected_prefix;
    // Shows how far the load got: an unknown organisation fails before a request is made, while
    // the other cases fail during or after one REST request.
    std::size_t expected_rest_requests;
  };
  const Case cases[] = {
      {"unknown org", "nobody", "site", RevSelector::bookmark("main"), 0, "org 'nobody' not found",
       0},
      {"unknown repo", "acme", "gone", RevSelector::bookmark("main"), 0,
       "repo 'acme/gone' not found", 1},
      {"unauthorised", "acme", "site", RevSelector::bookmark("main"), 401,
       "vcs_channel on acme/site: http 401: ", 1},
      {"server error", "acme", "site", RevSelector::bookmark("main"), 500,
       "vcs_channel on acme/site: http 500: ", 1},
      {"missing bookmark", "acme", "site", RevSelector::bookmark("nope"), 0,
       "resolve_rev on Bookmark(\"nope\") in acme/site: ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the count below covers that case alone.
    rest_->clear_requests();
    if (c.rest_status != 0) {
      rest_->respond_next(c.rest_status, test_server::error_body_json("x", "refused"));
    }
    auto loaded = data_->ensure_repo_state(c.org, c.repo, c.rev);
    ASSERT_FALSE(loaded.has_value());
    const std::string text = loaded.error().to_string();
    EXPECT_TRUE(text.starts_with(c.expected_prefix)) << text;
    EXPECT_EQ(rest_requests(), c.expected_rest_requests);
    EXPECT_FALSE(data_->has_repo_state(c.org, c.repo));
  }
  // Nothing was stored, so the next call loads afresh.
  load();
  EXPECT_TRUE(data_->has_repo_state("acme", "site"));
}

TEST_F(RepoStateTest, RegisteringAnOrgAgainKeepsTheFirstClient) {
  // The second client points nowhere; the first one must stay in use.
  auto broken = connect("127.0.0.1:9");
  data_->add_org_sync("acme", broken, std::set<std::string>{"site"}, {"docs"});
  // The two sets behave differently on repeated registration. Read-only names add up, {docs} and
  // then {docs, site}, while the mounted set is replaced, {site} and then {web}. That is why site
  // ends up read-only but no longer mounted.
  data_->add_org_sync("acme", broken, std::set<std::string>{"web"}, {"site"});

  EXPECT_TRUE(data_->is_read_only("acme", "docs"));
  EXPECT_TRUE(data_->is_read_only("acme", "site"));
  EXPECT_FALSE(data_->is_read_only("acme", "web"));
  EXPECT_EQ(data_->mounted_repos("acme"), (std::set<std::string>{"web"}));
  // A read-only name need not be mounted.
  EXPECT_FALSE(data_->is_repo_mounted("acme", "docs"));
  EXPECT_TRUE(data_->is_repo_mounted("acme", "web"));
  // Resolving main needs gRPC, so this succeeds only if the first client is still the one in use.
  load();
}

TEST_F(RepoStateTest, AnOrgWithoutAMountedSetMountsEverything) {
  // The absence of a set, not an empty set, is how an organisation without restrictions is
  // reported.
  EXPECT_EQ(data_->mounted_repos("acme"), std::nullopt);
  EXPECT_TRUE(data_->is_repo_mounted("acme", "anything"));
  // Names compare byte for byte.
  data_->add_org_sync("acme", service_, std::set<std::string>{"Site"}, {"Site"});
  // The new mounted set replaces the earlier lack of one, so a name that differs only in case is
  // now excluded.
  EXPECT_FALSE(data_->is_repo_mounted("acme", "site"));
  EXPECT_FALSE(data_->is_read_only("acme", "site"));
}

TEST_F(RepoStateTest, RemovedStateLoadsAgainFromTheService) {
  load();
  data_->remove_repo_state("acme", "site");
  EXPECT_FALSE(data_->has_repo_state("acme", "site"));
  // With the state removed, the new revision takes effect; while state exists, a load with another
  // revision is ignored.
  load(RevSelector::empty_root());
  EXPECT_EQ(data_->current_change("acme", "site")->change_id, client::ChangeId{});
  // One request for each load: the empty root avoids gRPC but still needs REST.
  EXPECT_EQ(rest_requests(), 2u);
}

}  // namespace
}  // namespace tulv::data::testing
