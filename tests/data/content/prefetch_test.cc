#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "../state/data_fixture.h"
#include "data/prefetcher.h"
#include "util/foreground_calls.h"

namespace tulv::data::testing {
namespace {

using namespace std::chrono_literals;

class PrefetchTest : public DataFixture {
 protected:
  std::map<std::string, test_server::SeedFile> seed() const override {
    return {{"z.txt", {std::string(100, 'z')}},
            {"zero.txt", {""}},
            {"d1/same.txt", {"shared content"}},
            {"d1/deep/inner.txt", {"inner"}},
            {"d2/same.txt", {"shared content"}},
            {"d2/deep/inner.txt", {"inner"}},
            {"d2/b.txt", {"b"}}};
  }

  std::shared_ptr<Prefetcher> prefetcher(PrefetchConfig config = {},
                                         std::uint64_t budget = UINT64_MAX) {
    return Prefetcher::create(config, data_, budget);
  }

  static PrefetchConfig config_with(void (*set)(PrefetchConfig&)) {
    PrefetchConfig c;
    set(c);
    return c;
  }

  client::Oid child(const client::Oid& tree, std::string_view name) {
    auto listing = data_->list_tree("acme", "site", tree);
    EXPECT_TRUE(listing.has_value());
    for (const auto& e : *listing) {
      if (e.name == name) return e.oid;
    }
    ADD_FAILURE() << "no entry " << name;
    return {};
  }
};

TEST_F(PrefetchTest, WalksEveryTreeAndFetchesEveryBlobOnce) {
  load();
  auto p = prefetcher();
  p->schedule("acme", "site", main_tree());
  p->wait_idle();
  // root, d1, d2 and the one "deep" tree both hold; four distinct non-empty blobs.
  EXPECT_EQ(calls("ListTree"), 4u);
  EXPECT_EQ(calls("GetBlob"), 4u);

  // Scheduling again, or scheduling a tree already walked, starts nothing.
  p->schedule("acme", "site", main_tree());
  p->schedule("acme", "site", child(main_tree(), "d1"));
  p->wait_idle();
  EXPECT_EQ(p->stats().walks_started, 4u);
  EXPECT_EQ(calls("ListTree"), 4u);

  // Later reads are served from the cache.
  auto z = data_->read_blob_range("acme", "site", child(main_tree(), "z.txt"), 0, 0);
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(*z, std::string(100, 'z'));
  EXPECT_EQ(calls("GetBlob"), 4u);
}

TEST_F(PrefetchTest, TreesAWriteMadeFromWalkedTreesCountAsWalked) {
  load();
  const client::Oid root = main_tree();
  const client::Oid d1 = child(root, "d1");
  const client::Oid cached_blob = child(d1, "same.txt");
  const client::Oid new_d1 = *client::Oid::from_hex(std::string(40, 'a'));
  const client::Oid new_root = *client::Oid::from_hex(std::string(40, 'b'));
  const client::Oid unknown_blob = *client::Oid::from_hex(std::string(40, 'c'));
  auto written = [](const client::Oid& blob, TreeEntryKind kind) {
    return TreeEdit{"w.txt", TreeListingEntry{.name = "w.txt",
                                              .kind = kind,
                                              .oid = blob,
                                              .size = 5,
                                              .mode = 100644,
                                              .file_type = TreeFileType::Regular,
                                              .adds = {},
                                              .removes = {}}};
  };
  struct Case {
    const char* name;
    bool walked_before;
    TreeEdit edit;
    std::uint64_t walks_of_new_trees;  // when both new trees are scheduled afterwards
  };
  const Case cases[] = {
      {"written content cached", true, written(cached_blob, TreeEntryKind::Blob), 0},
      {"removal", true, TreeEdit{"same.txt", std::nullopt}, 0},
      // The written directory's walk would fetch what the cache lacks; the root's would not.
      {"written content not cached", true, written(unknown_blob, TreeEntryKind::Blob), 1},
      {"a conflict", true, written(unknown_blob, TreeEntryKind::Conflict), 1},
      {"trees never scheduled", false, written(cached_blob, TreeEntryKind::Blob), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = prefetcher();
    if (c.walked_before) {
      p->schedule("acme", "site", root);
      p->wait_idle();
    }
    const std::uint64_t walks = p->stats().walks_started;
    const DerivedTree derived[] = {{d1, new_d1}, {root, new_root}};
    p->take_derived(derived, std::span(&c.edit, 1));
    p->schedule("acme", "site", new_d1);
    p->schedule("acme", "site", new_root);
    p->wait_idle();
    EXPECT_EQ(p->stats().walks_started - walks, c.walks_of_new_trees);
  }
}

TEST_F(PrefetchTest, DepthLimitsDescentAndLeavesSkippedTreesSchedulable) {
  load();
  struct Case {
    std::uint64_t max_depth;
    std::uint64_t list_calls;
    std::uint64_t blob_calls;
  };
  // Depth 0: the root's own files; depth 1: also d1's and d2's.
  const Case cases[] = {{0, 1, 1}, {1, 3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_depth);
    auto fresh = make_data();
    fresh->add_org_sync("acme", service_, std::nullopt, {});
    ASSERT_TRUE(fresh->ensure_repo_state("acme", "site", RevSelector::bookmark("main")));
    controls().clear_calls();
    PrefetchConfig config;
    config.max_depth = c.max_depth;
    auto p = Prefetcher::create(config, fresh, UINT64_MAX);
    p->schedule("acme", "site", main_tree());
    p->wait_idle();
    EXPECT_EQ(calls("ListTree"), c.list_calls);
    EXPECT_EQ(calls("GetBlob"), c.blob_calls);
  }
  // The "deep" tree was passed over by depth, not recorded: scheduling it walks it.
  controls().clear_calls();
  auto p = prefetcher(config_with([](PrefetchConfig& c) { c.max_depth = 0; }));
  const client::Oid deep = child(child(main_tree(), "d1"), "deep");
  controls().clear_calls();
  p->schedule("acme", "site", deep);
  p->wait_idle();
  EXPECT_EQ(calls("ListTree"), 1u);
  EXPECT_EQ(calls("GetBlob"), 1u);
}

TEST_F(PrefetchTest, AtMostPermitsFetchesRunAtOnce) {
  load();
  auto p = prefetcher(config_with([](PrefetchConfig& c) { c.permits = 2; }));
  controls().park_next("GetBlob", 2);
  p->schedule("acme", "site", main_tree());
  ASSERT_TRUE(controls().wait_parked("GetBlob", 2, 10s));
  // Both permits are taken by the parked downloads; nothing else may have started.
  auto stats = p->stats();
  EXPECT_EQ(stats.fetching_now, 2u);
  EXPECT_EQ(stats.fetches_started, 2u);
  EXPECT_EQ(calls("GetBlob"), 2u);
  EXPECT_EQ(controls().open_streams("GetBlob"), 2);
  controls().release("GetBlob");
  p->wait_idle();
  // Counted by permits held: the service's count of open streams is no measure once downloads
  // end, since a client is done with a stream (the end marker read, the call cancelled) while the
  // service's handler has yet to return, and the next download may open meanwhile.
  EXPECT_EQ(p->stats().peak_fetching, 2u);
  EXPECT_EQ(calls("GetBlob"), 4u);
}

class BudgetTest : public PrefetchTest {
 protected:
  std::map<std::string, test_server::SeedFile> seed() const override {
    return {{"a/x.txt", {"x"}}, {"a/y.txt", {"y"}}, {"b.txt", {std::string(100, 'b')}}};
  }
};

TEST_F(BudgetTest, ABudgetReachedStopsNewWork) {
  load();
  // The root lists "a" before "b.txt": park a's listing until the fetch of b.txt has used up
  // the budget.
  auto p = prefetcher(config_with([](PrefetchConfig& c) { c.permits = 1; }), 50);
  controls().delay_next("ListTree", 1, 0ms);
  controls().park_next("ListTree", 1);
  p->schedule("acme", "site", main_tree());
  ASSERT_TRUE(controls().wait_parked("ListTree", 1, 10s));
  p->wait_for([](const Prefetcher::Stats& s) { return s.fetches_done >= 1; });
  controls().release("ListTree");
  p->wait_idle();
  EXPECT_EQ(calls("ListTree"), 2u);
  EXPECT_EQ(calls("GetBlob"), 1u);
  // A tree whose walk stopped on its budget is not walked again.
  p->schedule("acme", "site", child(main_tree(), "a"));
  p->wait_idle();
  EXPECT_EQ(calls("GetBlob"), 1u);
}

class FillRatioTest : public PrefetchTest {
 protected:
  // "blobs" gets four fifths: 4 MiB of memory.
  std::uint64_t memory_bytes() const override { return 5 * kMiB; }

  void fill_blobs_past_half() {
    const client::Oid filler = *client::Oid::from_hex(std::string(40, 'f'));
    data_->blobs()->insert(filler, std::make_shared<const std::string>(5 * kMiB / 2, 'x'));
    ASSERT_GE(data_->blob_fill_ratio(), 0.5);
  }
};

TEST_F(FillRatioTest, AWalkStartedBelowTheRatioStopsDescendingOnceReached) {
  load();
  auto p = prefetcher(config_with([](PrefetchConfig& c) { c.max_fill_ratio = 0.5; }));
  ASSERT_LT(data_->blob_fill_ratio(), 0.5);
  controls().park_next("ListTree", 1);
  p->schedule("acme", "site", main_tree());
  ASSERT_TRUE(controls().wait_parked("ListTree", 1, 10s));
  fill_blobs_past_half();
  controls().release("ListTree");
  p->wait_idle();
  // Only the root: its file is fetched, no subtree entered.
  EXPECT_EQ(calls("ListTree"), 1u);
  EXPECT_EQ(calls("GetBlob"), 1u);

  // Subtrees passed over by the ratio were not recorded: entering one later walks it.
  p->schedule("acme", "site", child(main_tree(), "d1"));
  p->wait_idle();
  EXPECT_GE(calls("ListTree"), 3u);
}

TEST_F(FillRatioTest, AWalkStartedAtOrAboveTheRatioIsNotLimitedByIt) {
  load();
  fill_blobs_past_half();
  auto p = prefetcher(config_with([](PrefetchConfig& c) { c.max_fill_ratio = 0.5; }));
  p->schedule("acme", "site", main_tree());
  p->wait_idle();
  EXPECT_EQ(calls("ListTree"), 4u);
  EXPECT_EQ(calls("GetBlob"), 4u);
}

TEST_F(PrefetchTest, FetchesWaitWhileForegroundCallsAreQueued) {
  load();
  auto p = prefetcher();
  std::optional<util::QueuedForegroundCall> queued(std::in_place);
  p->schedule("acme", "site", main_tree());
  // Every tree is listed; its files wait.
  p->wait_for([](const Prefetcher::Stats& s) { return s.walks_started == 4 && s.held_back; });
  controls().wait_open_streams("GetBlob", 1, 50ms);
  // A walk counts as started before its listing reaches the service.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       calls("ListTree") < 4u && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(calls("ListTree"), 4u);
  EXPECT_EQ(calls("GetBlob"), 0u);
  EXPECT_EQ(p->stats().fetches_started, 0u);
  queued->started();
  p->wait_idle();
  EXPECT_EQ(calls("GetBlob"), 4u);
  EXPECT_FALSE(p->stats().held_back);
}

// The nice value of each of this process's threads named `name`, from /proc.
std::vector<int> nice_values_of(const std::string& name) {
  std::vector<int> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the parenthesised name: state is the 3rd field, nice the 19th.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
    }
    out.push_back(std::stoi(field));
  }
  return out;
}

TEST_F(PrefetchTest, ItsThreadsRunBelowTheHostsPriority) {
  load();
  auto p = prefetcher();
  p->schedule("acme", "site", main_tree());
  p->wait_idle();
  const std::vector<int> nice = nice_values_of("tulv-prefetch");
  ASSERT_FALSE(nice.empty());
  const int own = ::getpriority(PRIO_PROCESS, 0);
  // Lowering stops at the weakest priority there is, so a host already there (nice -n 19) keeps
  // its threads level with it; otherwise threads that ran a task were lowered (a spare one may
  // not have run any).
  for (const int value : nice) {
    EXPECT_GE(value, own);
    EXPECT_LE(value, 19);
  }
  if (own < 19) {
    EXPECT_GT(*std::ranges::max_element(nice), own);
  }
}

TEST_F(PrefetchTest, DroppingThePrefetcherEndsItsWalks) {
  load();
  auto p = prefetcher(config_with([](PrefetchConfig& c) { c.permits = 1; }));
  controls().park_next("GetBlob", 1);
  p->schedule("acme", "site", main_tree());
  ASSERT_TRUE(controls().wait_parked("GetBlob", 1, 10s));

  std::weak_ptr<TulvData> weak = data_;
  data_.reset();
  p.reset();
  controls().release("GetBlob");
  // The tasks let go of the data layer once the parked fetch returns.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(calls("GetBlob"), 1u);
}

}  // namespace
}  // namespace tulv::data::testing
