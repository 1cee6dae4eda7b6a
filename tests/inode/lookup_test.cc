/*
 * Drives lookups from the root through organisation and repository down to single entries, and
 * checks the number, attributes, backing and reference that come back, often along with the
 * service calls spent. SetUp builds one instance and takes its root; a test that needs other
 * options builds another instance and takes the root again from that one. Many tests look a name
 * up once to load its record, then move the clock, edit the table or drop references before
 * looking it up again. Whether a reply is still held matters: its reference keeps the record
 * loaded, and resetting the last one lets the record leave the table, so the next lookup has to
 * build it anew.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <thread>

#include "data/cache/weighers.h"
#include "inode/tulv_ll.h"
#include "ll_fixture.h"
#include "util/log_capture.h"

namespace tulv::inode {
namespace {

using testing::bytes;

class LookupTest : public testing::LlFixture {
 protected:
  // A fatal failure here ends SetUp at once and keeps the test body from running, so no test
  // starts with a null instance.
  void SetUp() override {
    LlFixture::SetUp();
    ll_ = build();
    ASSERT_TRUE(ll_);
    root_ = ll_->root();
  }

  // Puts a file into the repository's ephemeral tree at `dir` (made as needed).
  storage::EphemeralNodePtr put_local_file(std::string_view dir, std::string_view name,
                                           std::string_view content) {
    // ASSERT_* can only be used in functions returning void, so this helper, which returns the
    // node, records its failures with EXPECT_*.
    auto parent = ll_->ephemeral().ensure_parents("acme", "site", dir);
    EXPECT_TRUE(parent.has_value());
    // Mode 0600 differs from the 0644 that a plain listed file shows, so a test can tell from the
    // permissions which source answered. The node returned is the one inserted, which lets callers
    // compare it with the node in a record's backing.
    auto node = storage::EphemeralNode::new_file(ll_->ephemeral().heap(), bytes(content), 0600);
    EXPECT_TRUE(node.has_value());
    EXPECT_TRUE((*parent)->insert_child(name, *node).has_value());
    return *node;
  }

  // See the tests that use it; `child_held`: the name looked up stays loaded throughout.
  void listing_stays_in_budget_and_recency(bool child_held);

  // Members are destroyed in reverse order, so root_ goes before this pointer does.
  std::shared_ptr<TulvLL> ll_;
  InodeRef root_;
};

// Stands in for the real watchers: it notes which repository each start was asked for and can
// refuse one start on demand.
class CountingWatchers : public RealtimeWatchers {
 public:
  std::expected<void, FsError> start_generation(std::weak_ptr<TulvLL>, const std::string& org,
                                                const std::string& repo,
                                                const client::ChangeId&) override {
    // Noted before the refusal is decided, so a refused start counts too: one refusal followed by
    // one success leaves two entries.
    started.push_back(org + "/" + repo);
    if (fail_next) {
      // The flag clears itself, so a single start is refused and the retry goes through.
      fail_next = false;
      return std::unexpected(FsError::internal("watchers refused"));
    }
    return {};
  }
  std::vector<std::string> started;
  bool fail_next = false;
};

TEST_F(LookupTest, RootCaseFindsOrganisationsOnly) {
  auto acme = ll_->lookup(root_, "acme");
  ASSERT_TRUE(acme.has_value());
  EXPECT_EQ(acme->attr.ino, *ll_->table().orgs().ino_of("acme"));
  EXPECT_EQ(acme->attr.parent, kRootIno);
  EXPECT_EQ(acme->attr.itype, InodeKind::Directory);

  // Installed after the successful lookup, so what it captures comes from the failing one.
  log::CaptureSink sink;
  auto missing = ll_->lookup(root_, "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(testing::as<FsError::PathNotFound>(missing.error()), (FsError::PathNotFound{1, "x"}));
  EXPECT_EQ(missing.error().to_string(), "'x' not found in inode 1");
  // The failure is logged once, inside the lookup's span, and carries the debug form of the error;
  // the text checked above is the one meant for users.
  auto events = sink.with_message("error");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].spans.front(), "lookup");
  EXPECT_EQ(events[0].field_text("error"), missing.error().debug_string());
}

TEST_F(LookupTest, AnUnmountedRepositoryFailsWithoutAskingTheService) {
  // Only "docs" is mounted. The organisation still resolves, and the refusal comes one level down,
  // at the repository.
  ll_ = build(options(std::set<std::string>{"docs"}));
  root_ = ll_->root();
  auto acme = must(*ll_, root_, "acme");
  auto r = ll_->lookup(acme.ref, "site");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(testing::as<FsError::NotMounted>(r.error()), (FsError::NotMounted{"acme", "site"}));
  EXPECT_EQ(r.error().to_string(),
            "repo 'acme/site' is not mounted; run `tulv repo open site --org acme` to mount");
  // Neither the REST side nor the service saw a request, so the mount check has to come before any
  // listing of repositories.
  EXPECT_EQ(rest_requests(), 0u);
  EXPECT_TRUE(server_->controls().calls().empty());
}

TEST_F(LookupTest, AnUnknownRepositoryOfAnAllModeOrganisationIsNotFoundByTheDataLayer) {
  auto acme = must(*ll_, root_, "acme");
  auto r = ll_->lookup(acme.ref, "nope");
  ASSERT_FALSE(r.has_value());
  // The data layer's error travels inside FsError, so it is unwrapped in two steps: first to
  // DataError, then to the kind of DataError. A null pointer means that some other error came
  // back, and the message prints which.
  const auto* data = r.error().get_if<data::DataError>();
  ASSERT_NE(data, nullptr) << r.error().debug_string();
  EXPECT_TRUE(data->is<data::DataError::RepoNotFound>());
}

TEST_F(LookupTest, ARepositoryKeepsItsNumberRecordAndFirstEntryTime) {
  auto acme = must(*ll_, root_, "acme");
  auto first = must(*ll_, acme.ref, "site");
  EXPECT_EQ(first.attr.perm, 0755);
  EXPECT_EQ(first.attr.size, 0u);
  EXPECT_EQ(first.attr.parent, acme.ref.ino());
  const WallTime entered = first.attr.crtime;

  // The clock moves while the first reply is still held. Had the second lookup built the root
  // again, its times would be 60 seconds later and the attributes would differ.
  clock_->set_wall(clock_->wall_now() + std::chrono::seconds(60));
  auto second = must(*ll_, acme.ref, "site");
  EXPECT_EQ(second.ref.ino(), first.ref.ino());
  EXPECT_EQ(second.attr, first.attr);
  EXPECT_EQ(ll_->repo_timestamp("acme", "site"), entered);

  // First looked up 60 seconds after the repository was entered, yet the file shows the time of
  // entry: entries take the repository's time, not that of their own lookup.
  auto readme = must(*ll_, second.ref, "README.md");
  EXPECT_EQ(readme.attr.crtime, entered);
  EXPECT_EQ(readme.attr.mtime, entered);

  // Made again after eviction, the root takes the time of that moment; its entries keep the
  // repository's first time.
  first.ref.reset();
  second.ref.reset();
  readme.ref.reset();
  // The number outlives the record. The attributes in `first` are a copy, so they can still be
  // compared after its reference was reset.
  auto third = must(*ll_, acme.ref, "site");
  EXPECT_EQ(third.ref.ino(), first.attr.ino);
  EXPECT_GT(third.attr.crtime, entered);
  EXPECT_EQ(must(*ll_, third.ref, "README.md").attr.crtime, entered);
}

TEST_F(LookupTest, EntriesTakeKindsAndPermissionsFromTheListing) {
  auto path = walk(*ll_, root_, {"acme", "site"});
  const InodeRef& site = path[1].ref;
  struct Case {
    const char* name;
    InodeKind kind;
    std::uint16_t perm;
    std::uint64_t size;
  };
  // Permissions come out as one fixed value for each row's sort of entry: 0644 for a plain file,
  // 0755 for an executable one or a directory, 0777 for a link. The size given for the directory
  // is a filler that the loop does not compare.
  const Case kCases[] = {{"README.md", InodeKind::File, 0644, 6},
                         {"run.sh", InodeKind::File, 0755, 10},
                         {"link", InodeKind::Symlink, 0777, 9},
                         {"src", InodeKind::Directory, 0755, 0}};
  for (const auto& c : kCases) {
    auto r = must(*ll_, site, c.name);
    EXPECT_EQ(r.attr.itype, c.kind) << c.name;
    EXPECT_EQ(r.attr.perm, c.perm) << c.name;
    if (c.kind != InodeKind::Directory) {
      EXPECT_EQ(r.attr.size, c.size) << c.name;
    }
    auto record = ll_->table().get(r.ref.ino());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->name, c.name);
    EXPECT_NE(record->backing.vcs_entry(), nullptr) << c.name;
  }
  // The walk starts at the repository's root and gives one reply per name, so index 2 is the file.
  // Its path is relative to the repository, without organisation or repository name.
  auto nested = walk(*ll_, site, {"src", "lib", "util.cc"});
  ASSERT_EQ(nested.size(), 3u);
  EXPECT_EQ(ll_->repo_path(nested[2].ref.ino()), "src/lib/util.cc");
}

TEST_F(LookupTest, WarmLookupsReadTheTreesCacheNotTheService) {
  auto path = walk(*ll_, root_, {"acme", "site"});
  must(*ll_, path[1].ref, "README.md");
  // Counted after README.md has brought the root's listing in. The loop then asks for a different
  // name, so it is the listing that must be reused, not an earlier answer for the same name.
  const auto listed = calls("ListTree");
  for (int i = 0; i < 5; ++i) must(*ll_, path[1].ref, "run.sh");
  EXPECT_EQ(calls("ListTree"), listed);
}

// A directory's record holds its listing so that warm lookups need not ask the trees cache; the
// cache still decides how long the listing stays and still sees it used.
// A name whose record stays loaded is read with the directory's record, not from its listing:
// both must rank and go alike.
TEST_F(LookupTest, AListingReadWithItsDirectoryStaysInTheTreesCachesBudgetAndRecency) {
  listing_stays_in_budget_and_recency(false);
}
TEST_F(LookupTest, AListingWhoseNameIsReadWithItsDirectoryStaysInTheTreesCachesBudgetAndRecency) {
  listing_stays_in_budget_and_recency(true);
}

// The body of the two tests above. It first makes the directory's listing compete with a newer one
// for space, then empties the cache and checks that the next lookup has to list again.
void LookupTest::listing_stays_in_budget_and_recency(bool child_held) {
  auto path = walk(*ll_, root_, {"acme", "site"});
  const InodeRef& site = path[1].ref;
  must(*ll_, site, "README.md");
  std::optional<LookupReply> held;
  if (child_held) {
    // Its second lookup finds the record loaded and notes the name with the directory's record.
    held = must(*ll_, site, "run.sh");
    must(*ll_, site, "run.sh");
  }
  // The tree's id is the key under which the trees cache keeps this directory's listing.
  const client::Oid tree = ll_->table().get(site.ino())->backing.vcs_entry()->tree()->oid;
  const auto& trees = ll_->data()->trees();
  const std::uint64_t capacity = trees->memory_capacity();
  const std::uint64_t site_weight = data::tree_cache_weigher(*trees->peek_memory(tree));

  // Recency: a listing placed later, and unused, leaves first, however the directory's own
  // listing was read since.
  const client::Oid other = *client::Oid::from_hex(std::string(40, 'a'));
  auto other_listing = std::make_shared<const data::TreeListing>(
      data::TreeListing{data::TreeListingEntry{.name = "x",
                                               .kind = data::TreeEntryKind::Blob,
                                               .oid = other,
                                               .size = 1,
                                               .mode = 100644,
                                               .file_type = data::TreeFileType::Regular,
                                               .adds = {},
                                               .removes = {}}});
  // Weighed before the pointer is moved into the cache on the next line, after which it must not
  // be read.
  const std::uint64_t other_weight = data::tree_cache_weigher(*other_listing);
  trees->insert(other, std::move(other_listing));
  // These reads are served with the directory's record, and they must still count as uses in the
  // cache. If they did not, the directory's listing would be the older of the two and would be
  // dropped first.
  for (int i = 0; i < 3; ++i) must(*ll_, site, "run.sh");
  // One unit short of holding both, so one listing has to go and either alone would fit. With
  // weights of 100 and 60 the new capacity would be 159.
  ASSERT_TRUE(trees->resize(site_weight + other_weight - 1));
  EXPECT_TRUE(trees->peek_memory(tree));
  EXPECT_FALSE(trees->peek_memory(other));

  // Budget: once the cache lets the listing go, the record holds nothing of it.
  ASSERT_TRUE(trees->resize(0));
  // The directory's record is still loaded, since `path` holds it, but asking it for the listing
  // of this tree now yields nothing.
  EXPECT_FALSE(ll_->table().get(site.ino())->listing.take(tree, ll_->data()->tree_recency_epoch()));
  // Room is given back before the lookup, so the listing fetched again can be kept. Exactly one
  // more ListTree call is expected, even when the record of run.sh itself was held all along.
  ASSERT_TRUE(trees->resize(capacity));
  const auto listed = calls("ListTree");
  EXPECT_EQ(must(*ll_, site, "run.sh").attr.itype, InodeKind::File);
  EXPECT_EQ(calls("ListTree"), listed + 1);
}

// A name's number read with its directory's record is the one its pair holds now, in the
// blocking lookup and the quick one alike, after each way a pair gives its number up.
TEST_F(LookupTest, ANumberReadWithItsDirectoryFollowsThePair) {
  auto path = walk(*ll_, root_, {"acme", "site"});
  const InodeRef& site = path[1].ref;
  // Organisation, repository and the directory's path inside it; the empty path is the
  // repository's root.
  const TulvLL::PeekPlace place{"acme", "site", ""};
  // Each row makes the pair of directory and name lose its number in a different way. They share
  // one signature, although only the renumbering needs the old number, which it takes as the
  // condition for acting.
  const struct {
    const char* what;
    std::function<void(InodeTable&, Ino dir, Ino ino)> give_up;
  } cases[] = {
      {"removed", [](InodeTable& t, Ino dir, Ino) { t.remove_child(dir, "README.md"); }},
      {"renumbered",
       [](InodeTable& t, Ino dir, Ino ino) { t.renumber_child_if(dir, "README.md", ino); }},
      {"moved away",
       [](InodeTable& t, Ino dir, Ino) { t.rekey_child(dir, "README.md", dir, "README.old"); }},
  };
  for (const bool child_held : {false, true}) {
    // `held` lives inside this loop, so a record kept for one row is released before the next row
    // starts.
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, child {}held", c.what, child_held ? "" : "not "));
      // The second lookup reads the number the first noted; a record held stays loaded after
      // its pair gave the number up.
      std::optional<LookupReply> held;
      if (child_held) held = must(*ll_, site, "README.md");
      // The reply is a temporary whose reference is gone at the end of the statement. Unless
      // `held` keeps it, the record is therefore not kept loaded between these lookups.
      const Ino before = must(*ll_, site, "README.md").attr.ino;
      ASSERT_EQ(must(*ll_, site, "README.md").attr.ino, before);
      c.give_up(ll_->table(), site.ino(), before);
      // The name must get a number other than the one given up. The blocking lookup, the table and
      // the quick lookup then all have to agree on it; a stale number noted with the directory
      // would show up as `before`.
      const Ino now = must(*ll_, site, "README.md").attr.ino;
      EXPECT_NE(now, before);
      EXPECT_EQ(ll_->table().known_child(site.ino(), "README.md"), now);
      auto peeked = ll_->peek_lookup(site.ino(), "README.md", place);
      ASSERT_TRUE(peeked.has_value());
      EXPECT_EQ(peeked->attr.ino, now);
    }
  }
}

TEST_F(LookupTest, SubdirectoriesAreScheduledForPrefetchOnlyWithAPrefetcher) {
  data::CoreOptions o = options();
  o.prefetch_enabled = true;
  ll_ = build(o);
  root_ = ll_->root();
  auto path = walk(*ll_, root_, {"acme", "site"});
  must(*ll_, path[1].ref, "README.md");
  // Entering the repository and looking up a file have started no walk so far; the directory
  // looked up next is what does.
  EXPECT_EQ(ll_->prefetcher()->stats().walks_started, 0u);
  must(*ll_, path[1].ref, "src");
  // Waiting on the count, rather than reading it once, allows for a walk that starts after the
  // lookup has returned. The wait for idle then lets it finish before the instance is torn down.
  ll_->prefetcher()->wait_for(
      [](const data::Prefetcher::Stats& s) { return s.walks_started >= 1; });
  ll_->prefetcher()->wait_idle();
}

TEST_F(LookupTest, AFileCannotBeAParent) {
  auto path = walk(*ll_, root_, {"acme", "site", "README.md"});
  // The answer is an internal fault rather than PathNotFound, so a caller cannot mistake a wrong
  // parent for a missing name.
  auto r = ll_->lookup(path[2].ref, "x");
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().get_if<util::Fault>());
  EXPECT_EQ(r.error().get_if<util::Fault>()->message(),
            "resolving a child against a non-directory inode");
}

TEST_F(LookupTest, TheListingWinsOverTheEphemeralStoreWhichFillsInTheRest) {
  // This copy is 28 bytes long and the listed file 6, so the size alone shows which one a lookup
  // chose.
  put_local_file("", "README.md", "local copy that must not win");
  auto local = put_local_file("", "notes.txt", "new");
  auto ignored = put_local_file("", "trace.log", "ignored bytes");
  auto path = walk(*ll_, root_, {"acme", "site"});
  const InodeRef& site = path[1].ref;

  auto readme = must(*ll_, site, "README.md");
  EXPECT_EQ(readme.attr.size, 6u);
  EXPECT_NE(ll_->table().get(readme.ref.ino())->backing.vcs_entry(), nullptr);

  auto notes = must(*ll_, site, "notes.txt");
  EXPECT_EQ(notes.attr.size, 3u);
  EXPECT_EQ(notes.attr.perm, 0600);
  EXPECT_TRUE(ll_->table().get(notes.ref.ino())->backing.is_local());

  // Where notes.txt got a local backing, this name gets an ephemeral one, and it must carry the
  // very node put in above, not a copy.
  auto trace = must(*ll_, site, "trace.log");
  auto backing = ll_->table().get(trace.ref.ino())->backing;
  ASSERT_NE(backing.ephemeral(), nullptr);
  EXPECT_EQ(backing.ephemeral()->node, ignored);

  auto missing = ll_->lookup(site, "nothing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(testing::as<FsError::PathNotFound>(missing.error()),
            (FsError::PathNotFound{site.ino(), "nothing"}));
}

TEST_F(LookupTest, BelowALocalDirectoryOnlyTheEphemeralStoreIsAsked) {
  put_local_file("made/here", "f.txt", "x");
  auto path = walk(*ll_, root_, {"acme", "site", "made"});
  ASSERT_EQ(path.size(), 3u);
  EXPECT_TRUE(ll_->table().get(path[2].ref.ino())->backing.is_local());
  auto here = must(*ll_, path[2].ref, "here");
  EXPECT_EQ(here.attr.itype, InodeKind::Directory);
  auto f = must(*ll_, here.ref, "f.txt");
  EXPECT_EQ(f.attr.size, 1u);
  // README.md exists in the repository's root, so finding it here would mean that the lookup had
  // left the local directory's own children.
  auto missing = ll_->lookup(here.ref, "README.md");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(testing::as<FsError::PathNotFound>(missing.error()),
            (FsError::PathNotFound{here.ref.ino(), "README.md"}));
}

TEST_F(LookupTest, AHeldFileUnderAnIgnoreRuleIsTrackedUnlessALocalFileWasMadeThereFirst) {
  auto path = walk(*ll_, root_, {"acme", "site", "debug.log"});
  ASSERT_EQ(path.size(), 3u);
  const Ino log_ino = path[2].ref.ino();
  EXPECT_TRUE(std::holds_alternative<InodeBacking::Vcs>(ll_->table().get(log_ino)->backing.value));
  // The record has to be gone before the local file is added: a loaded record is returned as it
  // is, and the backing is chosen only when the record is built.
  path[2].ref.reset();
  ASSERT_FALSE(ll_->table().contains(log_ino));

  // A file kept here under the ignored name before the service came to hold it (another
  // writer made it) is this instance's own: its bytes exist nowhere else.
  auto copy = put_local_file("", "debug.log", "new log bytes\n");
  auto again = must(*ll_, path[1].ref, "debug.log");
  // "new log bytes" and its newline make 14 bytes, so the size comes from the local copy and not
  // from the service's entry.
  EXPECT_EQ(again.attr.size, 14u);
  auto backing = ll_->table().get(again.ref.ino())->backing;
  // This backing keeps the local node beside the service's entry, so the record still knows about
  // both.
  const auto* adopted = std::get_if<InodeBacking::IgnoredVcs>(&backing.value);
  ASSERT_NE(adopted, nullptr);
  EXPECT_EQ(adopted->local, copy);
}

TEST_F(LookupTest, ALookupOfAHeldEntryReferencesItsRecordUntouched) {
  auto path = walk(*ll_, root_, {"acme", "site", "debug.log"});
  ASSERT_EQ(path.size(), 3u);
  const Ino log_ino = path[2].ref.ino();
  // A size of 99 serves as a mark: it would be lost if the lookup built the record again from the
  // listing.
  ASSERT_TRUE(ll_->table().itable().update(log_ino, [](InodeRecord& r) { r.attr.size = 99; }));

  auto again = must(*ll_, path[1].ref, "debug.log");
  EXPECT_EQ(again.ref.ino(), log_ino);
  EXPECT_TRUE(again.ref.counted());
  EXPECT_EQ(again.attr.size, 99u);
  auto record = ll_->table().get(log_ino);
  ASSERT_TRUE(record);
  // Two references are alive here, the one from the walk and the one from the second lookup.
  EXPECT_EQ(record->refcount, 2u);
  EXPECT_TRUE(std::holds_alternative<InodeBacking::Vcs>(record->backing.value));
}

TEST_F(LookupTest, RepeatedEntriesDoNotRestartTheWatchersOfTheSameChange) {
  auto watchers = std::make_shared<CountingWatchers>();
  RuntimeOptions runtime;
  runtime.realtime = watchers;
  ll_ = build(options(), runtime);
  root_ = ll_->root();
  auto acme = must(*ll_, root_, "acme");
  // Each reply is dropped at once, so the repository is entered three times, but at the same
  // change; a single start is expected, and the generation stays at 1.
  for (int i = 0; i < 3; ++i) must(*ll_, acme.ref, "site");
  EXPECT_EQ(watchers->started, std::vector<std::string>{"acme/site"});
  auto record = ll_->realtime_record("acme", "site");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->generation, 1u);
  must(*ll_, acme.ref, "docs");
  EXPECT_EQ(watchers->started.size(), 2u);
}

TEST_F(LookupTest, EnteringARepositoryAgainAsksTheServiceOnlyOnceItsListIsStale) {
  TulvLL::Env env;
  // Both clocks are the test's own, so the age of the repository list moves only when the test
  // advances it.
  env.clock = clock_;
  env.data.clock = clock_;
  auto built = TulvLL::new_with_runtime_options(options(), {}, std::move(env));
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  ll_ = *built;
  root_ = ll_->root();
  auto acme = must(*ll_, root_, "acme");
  auto held = must(*ll_, acme.ref, "site");
  // Baselines are taken after the first entry, which has already paid for the repository list and
  // the commit.
  const std::size_t listed = rest_requests();
  const auto commits = calls("GetCommit");
  for (int i = 0; i < 3; ++i) {
    auto again = must(*ll_, acme.ref, "site");
    EXPECT_EQ(again.attr, held.attr);
  }
  EXPECT_EQ(rest_requests(), listed);
  EXPECT_EQ(calls("GetCommit"), commits);

  // Once the repository list is stale, entering lists it again, and fails when that fails,
  // whether or not the root is loaded.
  clock_->advance(data::kRepoListTtl);
  must(*ll_, acme.ref, "site");
  EXPECT_EQ(rest_requests(), listed + 1);
  clock_->advance(data::kRepoListTtl);
  // Answers the next REST request, which is the renewed listing. `held` still keeps the root
  // loaded, so success here would mean that the loaded record had hidden the failure.
  rest_->respond_next(404, R"({"error":{"code":"not_found","message":"no such organisation"}})");
  auto failed = ll_->lookup(acme.ref, "site");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "org 'acme' not found");
}

TEST_F(LookupTest, AFailedWatcherStartFailsTheLookupAndTheNextOneTriesAgain) {
  auto watchers = std::make_shared<CountingWatchers>();
  watchers->fail_next = true;
  RuntimeOptions runtime;
  runtime.realtime = watchers;
  ll_ = build(options(), runtime);
  root_ = ll_->root();
  auto acme = must(*ll_, root_, "acme");
  auto failed = ll_->lookup(acme.ref, "site");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().get_if<util::Fault>()->message(), "watchers refused");
  must(*ll_, acme.ref, "site");
  must(*ll_, acme.ref, "site");
  // Three lookups make two starts: the refused one and its retry. The third finds the watchers
  // running and starts nothing.
  EXPECT_EQ(watchers->started.size(), 2u);
  // The refused start used up no generation, so the retry is the first one recorded.
  EXPECT_EQ(ll_->realtime_record("acme", "site")->generation, 1u);
}

TEST_F(LookupTest, ConcurrentLookupsOfOneNameShareNumberAndRecord) {
  auto path = walk(*ll_, root_, {"acme", "site"});
  constexpr int kThreads = 8;
  // Releases all the threads together, so that they race for the first lookup of the name.
  std::barrier start(kThreads);
  std::vector<LookupReply> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto r = ll_->lookup(path[1].ref, "src");
      // Each thread writes its own slot and the slots are read after the joins, so no lock is
      // needed. A failed lookup leaves its slot without a reference, and the final count then
      // falls short of 8.
      if (r) got[i] = std::move(*r);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    EXPECT_EQ(g.ref.ino(), got[0].ref.ino());
    EXPECT_TRUE(g.ref.counted());
  }
  EXPECT_EQ(ll_->table().get(got[0].ref.ino())->refcount, static_cast<std::uint64_t>(kThreads));
}

TEST_F(LookupTest, AnEntryBuiltAgainShowsTheTimesItLeftWithUnlessItsContentChanged) {
  auto path = walk(*ll_, root_, {"acme", "site", "README.md"});
  ASSERT_EQ(path.size(), 3u);
  const Ino readme = path[2].ref.ino();
  const WallTime entered = path[2].attr.mtime;
  const WallTime written = entered + std::chrono::seconds(30);
  // Plays the part of a write that moved the file's modification time 30 seconds past its entry.
  ll_->table().itable().update(readme, [&](InodeRecord& r) { r.attr.mtime = written; });
  path[2].ref.reset();
  ASSERT_FALSE(ll_->table().contains(readme));

  // A third moment, apart from both `entered` and `written`, so a record that merely took the
  // current time would be caught by either check below.
  clock_->set_wall(written + std::chrono::seconds(60));
  auto again = must(*ll_, path[1].ref, "README.md");
  EXPECT_EQ(again.ref.ino(), readme);
  EXPECT_EQ(again.attr.crtime, entered);
  EXPECT_EQ(again.attr.mtime, written);

  // Left with other content than the listing holds now: another writer changed it meanwhile.
  ll_->table().itable().update(readme, [&](InodeRecord& r) {
    r.backing = InodeBacking{InodeBacking::Vcs{VcsEntry{VcsEntry::Blob{client::Oid()}}}};
  });
  again.ref.reset();
  // The quick lookup leaves the new time to the blocking one, which decides it once: answered
  // here, each call would show the time it was made.
  for (const auto later : {std::chrono::seconds(90), std::chrono::seconds(100)}) {
    clock_->set_wall(written + later);
    EXPECT_TRUE(ll_->peek_lookup(path[1].ref.ino(), "README.md", {"acme", "site", ""}).is_busy());
  }
  const WallTime taken_in = written + std::chrono::seconds(120);
  // Later than both quick attempts, so the time shown must be that of this blocking lookup, not
  // one left behind at 90 or 100 seconds.
  clock_->set_wall(taken_in);
  EXPECT_EQ(must(*ll_, path[1].ref, "README.md").attr.mtime, taken_in);

  // A name that lost its number (the repository's state was taken in anew) shows that time.
  ll_->renew_repo_timestamp("acme", "site");
  ll_->forget_child(path[1].ref.ino(), "README.md");
  clock_->set_wall(taken_in + std::chrono::seconds(60));
  auto fresh = must(*ll_, path[1].ref, "README.md");
  EXPECT_NE(fresh.ref.ino(), readme);
  EXPECT_EQ(fresh.attr.mtime, taken_in);
  EXPECT_EQ(ll_->repo_timestamp("acme", "site"), taken_in);
}

// A directory large enough that finding a name in its listing wants the listing's name index.
class LargeListingTest : public LookupTest {
 protected:
  // Adds f0 to f99 under "big" to the usual seed, so the entries the base fixture relies on are
  // still there.
  std::map<std::string, test_server::SeedFile> seed() const override {
    auto files = LookupTest::seed();
    for (int i = 0; i < 100; ++i) files[fmt::format("big/f{}", i)] = {"x\n"};
    return files;
  }
};

// Building a listing's name index costs in proportion to the listing: the quick lookup never
// builds one, so the first lookup in a large listing is left to the blocking one, which does.
TEST_F(LargeListingTest, TheQuickLookupLeavesALargeListingsFirstLookupToTheBlockingOne) {
  auto path = walk(*ll_, root_, {"acme", "site", "big"});
  ASSERT_EQ(path.size(), 3u);
  const InodeRef& big = path[2].ref;
  // Listed and numbered, every name; none looked up yet.
  ASSERT_TRUE(ll_->opendir(big));
  const PeekPlace place{"acme", "site", "big"};
  // The listing and the numbers are already in place, so what makes this busy is the name index
  // that has yet to be built.
  EXPECT_TRUE(ll_->peek_lookup(big.ino(), "f1", place).is_busy());
  must(*ll_, big, "f1");
  // f2 was never looked up itself: the index built while finding f1 covers the whole listing, and
  // the quick lookup can now use it.
  auto peeked = ll_->peek_lookup(big.ino(), "f2", place);
  ASSERT_TRUE(peeked.has_value());
  EXPECT_EQ(peeked->attr.ino, ll_->table().known_child(big.ino(), "f2"));
}

TEST(FindRepoSpec, FirstMatchByNameAndNoneWithoutConfiguration) {
  data::OrgConfig org{"acme",
                      {{"a", std::nullopt, false}, {"b", std::nullopt, true}, {"b", {}, false}},
                      "",
                      std::nullopt};
  // "b" is configured twice and the earlier one wins. The addresses are compared, so the result
  // must point into `org` itself and is valid only as long as its list of repositories is.
  EXPECT_EQ(find_repo_spec(&org, "b"), &org.repos[1]);
  EXPECT_EQ(find_repo_spec(&org, "c"), nullptr);
  // A null organisation stands for one without configuration and gives no match instead of being
  // dereferenced.
  EXPECT_EQ(find_repo_spec(nullptr, "a"), nullptr);
}

}  // namespace
}  // namespace tulv::inode
