#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ns_fixture.h"
#include "util/log_capture.h"

namespace tulv::inode {
namespace {

using Ops = std::vector<std::string>;

class UnlinkRenameTest : public testing::NsFixture {
 protected:
  // "cache/" matches directories only.
  std::map<std::string, test_server::SeedFile> seed() const override {
    auto files = NsFixture::seed();
    files[".gitignore"] = {"*.log\ncache/\n"};
    return files;
  }

  // Drops the repository root's current listing from the cache: the new tree ids of the next
  // operation can then only be listed from the service, where a test makes them fail.
  void forget_root_listing() {
    auto root = ll_->table().get(ref("").ino());
    ASSERT_TRUE(root && root->backing.vcs_entry() && root->backing.vcs_entry()->tree());
    ll_->data()->trees()->remove(root->backing.vcs_entry()->tree()->oid);
  }
};

TEST_F(UnlinkRenameTest, UnlinkOfAServiceFileSendsOneNonRecursiveDeleteOfItsPath) {
  struct Case {
    std::string dir;
    std::string name;
    std::string path;
  };
  const Case kCases[] = {{"", "README.md", "README.md"}, {"src", "main.cc", "src/main.cc"}};
  for (const Case& c : kCases) {
    InodeRef dir = ref(c.dir);
    auto before = ll_->lookup(dir, c.name);
    ASSERT_TRUE(before.has_value());
    const auto ops = file_ops().size();
    auto removed = ll_->unlink(dir, c.name);
    ASSERT_TRUE(removed.has_value()) << c.path << ": " << removed.error().to_string();
    ASSERT_EQ(file_ops().size(), ops + 1);
    EXPECT_EQ(file_ops().back(), "delete " + c.path);
    EXPECT_FALSE(service_files().contains(c.path));
    EXPECT_FALSE(found(dir, c.name));
    // The removed inode keeps its record while referenced, detached: a write still holding it
    // is refused instead of landing at the deleted path.
    EXPECT_TRUE(ll_->table().get(before->ref.ino())->detached);
    auto late = ll_->write(before->ref.ino(), 0, testing::bytes("late"));
    ASSERT_FALSE(late.has_value());
    EXPECT_TRUE(late.error().is<storage::FsError::Stale>()) << late.error().debug_string();
  }
}

TEST_F(UnlinkRenameTest, UnlinkOfAFileNeverUploadedStaysLocal) {
  InodeRef site = ref("");
  InodeRef file = make_file(site, "draft.txt", "unsent");
  ASSERT_TRUE(ll_->file_wal()->entry_state(file.ino()).has_value());
  ASSERT_TRUE(ll_->unlink(site, "draft.txt").has_value());
  EXPECT_EQ(calls("ApplyOps"), 0u);
  EXPECT_FALSE(ll_->file_wal()->entry_state(file.ino()).has_value());
  EXPECT_EQ(ll_->ephemeral().lookup_path("acme", "site", "draft.txt"), nullptr);
  EXPECT_FALSE(found(site, "draft.txt"));
  EXPECT_FALSE(service_files().contains("draft.txt"));

  // A directory made here goes only once empty.
  auto dir = ll_->mkdir(site, "d", 0755);
  ASSERT_TRUE(dir.has_value());
  InodeRef inner = make_file(dir->ref, "f.txt", "inner");
  auto full = ll_->unlink(site, "d");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().to_string(), fmt::format("'d' in inode {} is not empty", site.ino()));
  ASSERT_TRUE(ll_->unlink(dir->ref, "f.txt").has_value());
  ASSERT_TRUE(ll_->unlink(site, "d").has_value());
  EXPECT_FALSE(found(site, "d"));
  EXPECT_EQ(calls("ApplyOps"), 0u);
}

TEST_F(UnlinkRenameTest, UnlinkUnderAnIgnoredPathIsLocalAndWorksInAReadOnlyRepository) {
  data::CoreOptions o = options();
  o.orgs[0].repos = {data::RepoSpec{"site", std::nullopt, true}};
  start(std::move(o));
  InodeRef site = ref("");
  InodeRef file = make_file(site, "notes.log", "local");
  for (const char* name : {"notes.log", "never-there.log"}) {
    auto removed = ll_->unlink(site, name);
    ASSERT_TRUE(removed.has_value()) << name << ": " << removed.error().to_string();
    EXPECT_FALSE(found(site, name));
  }
  EXPECT_EQ(calls("ApplyOps"), 0u);
  auto tracked = ll_->unlink(site, "README.md");
  ASSERT_FALSE(tracked.has_value());
  EXPECT_EQ(tracked.error().to_string(), "repo is read-only");
}

TEST_F(UnlinkRenameTest, AnIgnoredFileTheServiceHoldsIsDeletedThereToo) {
  InodeRef site = ref("");
  ASSERT_TRUE(found(site, "debug.log"));
  ASSERT_TRUE(ll_->unlink(site, "debug.log").has_value());
  EXPECT_EQ(file_ops(), Ops{"delete debug.log"});
  EXPECT_FALSE(found(site, "debug.log"));
}

TEST_F(UnlinkRenameTest, RenameOfBufferedContentCreatesItThenMovesIt) {
  InodeRef site = ref("");
  InodeRef file = make_file(site, "n.txt", "buffered\n");
  ASSERT_TRUE(ll_->rename(site, "n.txt", site, "m.txt").has_value());
  EXPECT_EQ(file_ops(), (Ops{"create n.txt", "move n.txt -> m.txt"}));
  auto files = service_files();
  EXPECT_EQ(files.at("m.txt"), "buffered\n");
  EXPECT_FALSE(files.contains("n.txt"));
  auto moved = ll_->lookup(site, "m.txt");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->ref.ino(), file.ino());
  EXPECT_FALSE(found(site, "n.txt"));
  EXPECT_EQ(read_all(moved->ref), "buffered\n");
}

TEST_F(UnlinkRenameTest, FilesMadeBelowARenamedDirectoryGoToItsNewPath) {
  InodeRef site = ref("");
  // A directory the service holds, and one made here with a file not yet flushed.
  InodeRef src = ref("src");
  auto local = ll_->mkdir(site, "d", 0755);
  ASSERT_TRUE(local.has_value());
  InodeRef early = make_file(local->ref, "early.txt", "early\n");

  ASSERT_TRUE(ll_->rename(site, "src", site, "code").has_value());
  ASSERT_TRUE(ll_->rename(site, "d", site, "e").has_value());
  EXPECT_EQ(file_ops(), Ops{"move src -> code"});

  // Through the references held since before the moves.
  InodeRef late = make_file(src, "late.cc", "late\n");
  InodeRef later = make_file(local->ref, "later.txt", "later\n");
  for (const InodeRef* f : {&early, &late, &later}) {
    auto flushed = ll_->flush_file(f->ino());
    ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
  }
  auto files = service_files();
  EXPECT_EQ(files.at("code/main.cc"), "int main() {}\n");
  EXPECT_EQ(files.at("code/late.cc"), "late\n");
  EXPECT_EQ(files.at("e/early.txt"), "early\n");
  EXPECT_EQ(files.at("e/later.txt"), "later\n");
  for (const auto& [path, content] : files) {
    EXPECT_FALSE(path.starts_with("src/") || path.starts_with("d/")) << path;
  }
  EXPECT_FALSE(found(site, "src"));
  EXPECT_FALSE(found(site, "d"));
  EXPECT_EQ(names(ref("e")), (std::set<std::string>{"early.txt", "later.txt"}));
}

TEST_F(UnlinkRenameTest, AReplacedDestinationNeverReappears) {
  InodeRef site = ref("");
  InodeRef old_readme = ref("README.md");
  // The destination has buffered content of its own, which must not land over the moved file.
  ASSERT_TRUE(ll_->write(old_readme.ino(), 0, testing::bytes("stale\n")).has_value());
  InodeRef fresh = make_file(site, "fresh.md", "fresh\n");

  ASSERT_TRUE(ll_->rename(site, "fresh.md", site, "README.md").has_value());
  EXPECT_FALSE(ll_->file_wal()->entry_state(old_readme.ino()).has_value());
  for (Ino ino : {old_readme.ino(), fresh.ino()}) ASSERT_TRUE(ll_->flush_file(ino).has_value());
  auto files = service_files();
  EXPECT_EQ(files.at("README.md"), "fresh\n");
  EXPECT_FALSE(files.contains("fresh.md"));
  auto now = ll_->lookup(site, "README.md");
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->ref.ino(), fresh.ino());
  EXPECT_EQ(read_all(now->ref), "fresh\n");
}

TEST_F(UnlinkRenameTest, IgnoredEntriesMoveLocallyAndNeverToATrackedPath) {
  InodeRef site = ref("");
  InodeRef log = make_file(site, "a.log", "kept\n");
  ASSERT_TRUE(ll_->rename(site, "a.log", site, "b.log").has_value());
  EXPECT_EQ(calls("ApplyOps"), 0u);
  auto moved = ll_->lookup(site, "b.log");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(read_all(moved->ref), "kept\n");

  // A source that is nowhere changes nothing at the destination.
  ASSERT_TRUE(ll_->rename(site, "ghost.log", site, "b.log").has_value());
  EXPECT_TRUE(found(site, "b.log"));

  // A directory judged by its kind: "cache/" matches it.
  auto cache = ll_->mkdir(site, "cache", 0755);
  ASSERT_TRUE(cache.has_value());
  ASSERT_TRUE(ll_->table().get(cache->ref.ino())->backing.ephemeral());
  struct Case {
    std::string from;
    std::string to;
  };
  for (const Case& c : {Case{"b.log", "b.txt"}, Case{"cache", "kept"}}) {
    auto refused = ll_->rename(site, c.from, site, c.to);
    ASSERT_FALSE(refused.has_value()) << c.from;
    EXPECT_EQ(refused.error().to_string(),
              "'rename from an ignored path to a tracked one' is not supported");
    EXPECT_TRUE(found(site, c.from));
    EXPECT_FALSE(found(site, c.to));
  }
  EXPECT_EQ(calls("ApplyOps"), 0u);
}

// Ignored entries the service holds too (`cache/` by its directory rule), and a second service
// directory to move into.
class HeldIgnoredRenameTest : public UnlinkRenameTest {
 protected:
  std::map<std::string, test_server::SeedFile> seed() const override {
    auto files = UnlinkRenameTest::seed();
    files["cache/keep.txt"] = {"kept\n"};
    files["trace.log"] = {"trace\n"};
    files["docs/guide.md"] = {"guide\n"};
    return files;
  }
};

TEST_F(HeldIgnoredRenameTest, AHeldIgnoredEntryWithLocalContentIsNotMovedToATrackedPath) {
  InodeRef site = ref("");
  InodeRef cache = ref("cache");
  InodeRef made = make_file(cache, "new.bin", "local bytes");
  struct Case {
    std::string from;
    std::string to;
    std::string kept_path;
  };
  // A file the service holds is tracked whatever the rules say (its writes are uploaded), so
  // only a held directory with new local files below it is refused.
  for (const Case& c : {Case{"cache", "stuff", "cache/new.bin"}}) {
    auto refused = ll_->rename(site, c.from, site, c.to);
    ASSERT_FALSE(refused.has_value()) << c.from;
    EXPECT_EQ(refused.error().to_string(),
              "'rename from an ignored path to a tracked one' is not supported");
    EXPECT_EQ(read_all(ref(c.kept_path)), "local bytes") << c.kept_path;
    EXPECT_FALSE(found(site, c.to)) << c.to;
  }
  EXPECT_EQ(calls("ApplyOps"), 0u);
  auto files = service_files();
  EXPECT_EQ(files.at("debug.log"), "old log\n");
  EXPECT_EQ(files.at("cache/keep.txt"), "kept\n");

  // Held and untouched here, it has nothing to lose and moves at the service.
  ASSERT_TRUE(ll_->rename(site, "trace.log", site, "trace.txt").has_value());
  EXPECT_EQ(file_ops(), Ops{"move trace.log -> trace.txt"});
  EXPECT_EQ(read_all(ref("trace.txt")), "trace\n");
}

TEST_F(HeldIgnoredRenameTest, ARenameAgreesWithTheServiceWhateverTheLocalTreeFails) {
  InodeRef site = ref("");
  InodeRef docs = ref("docs");
  // `src` is a service directory with a directory made here beside it, in the ephemeral tree.
  InodeRef src = ref("src");
  ASSERT_TRUE(ll_->mkdir(src, "made", 0755).has_value());
  // A file where the destination's ephemeral directory would go: the local part cannot follow.
  auto blocker = storage::EphemeralNode::new_file(ll_->ephemeral().heap(), {}, 0644);
  ASSERT_TRUE(blocker.has_value());
  ASSERT_TRUE(ll_->ephemeral().repo_root("acme", "site")->insert_child("docs", *blocker));
  auto refused = ll_->rename(site, "src", docs, "src");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), fmt::format("inode {} is not a directory", docs.ino()));
  EXPECT_EQ(calls("ApplyOps"), 0u);
  EXPECT_TRUE(found(site, "src"));
  EXPECT_TRUE(found(src, "made"));
  ASSERT_TRUE(ll_->ephemeral().repo_root("acme", "site")->remove_child("docs"));

  // Moved at the service, a rename succeeds though the local tree ids could not follow.
  log::CaptureSink sink(log::Level::Warn);
  forget_root_listing();
  // Every listing fails while the call runs: the ignore rules read before the operation must not
  // take the one failure meant for the tree-id update.
  server_->controls().fail_next("ListTree", 100, grpc::StatusCode::NOT_FOUND, "tree not found");
  auto moved = ll_->rename(src, "main.cc", src, "entry.cc");
  server_->controls().clear_faults();
  ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
  EXPECT_EQ(file_ops(), Ops{"move src/main.cc -> src/entry.cc"});
  EXPECT_TRUE(service_files().contains("src/entry.cc"));
  EXPECT_EQ(sink.with_message("failed to update tree ids after rename").size(), 1u);
}

TEST_F(UnlinkRenameTest, AnOperationThatTookEffectAtTheServiceSucceedsWhateverTheTreeIdsDo) {
  InodeRef src = ref("src");
  // Listed before the failures start: only what follows the service operation fails.
  ref("src/main.cc").reset();
  struct Case {
    std::string what;
    std::function<std::expected<void, FsError>()> run;
    std::string op;
  };
  const std::vector<Case> cases = {
      {"unlink", [&] { return ll_->unlink(src, "main.cc"); }, "delete src/main.cc"},
      {"symlink",
       [&]() -> std::expected<void, FsError> {
         auto made = ll_->symlink(src, "link", "lib");
         if (!made) return std::unexpected(std::move(made.error()));
         return {};
       },
       "symlink src/link lib"},
  };
  for (const Case& c : cases) {
    log::CaptureSink sink(log::Level::Warn);
    forget_root_listing();
    // Every listing fails while the call runs: a prefetch must not take the one failure meant
    // for the tree-id update.
    server_->controls().fail_next("ListTree", 100, grpc::StatusCode::NOT_FOUND, "tree not found");
    const std::size_t before = file_ops().size();
    auto done = c.run();
    server_->controls().clear_faults();
    ASSERT_TRUE(done.has_value()) << c.what << ": " << done.error().to_string();
    ASSERT_EQ(file_ops().size(), before + 1) << c.what;
    EXPECT_EQ(file_ops().back(), c.op);
    EXPECT_EQ(sink.with_message("failed to update tree ids after " + c.what).size(), 1u);
  }
  auto files = service_files();
  EXPECT_FALSE(files.contains("src/main.cc"));
}

TEST_F(UnlinkRenameTest, Refusals) {
  InodeRef site = ref("");
  InodeRef docs = walk(*ll_, root_, {"acme", "docs"}).back().ref.clone();
  auto across = ll_->rename(site, "README.md", docs, "README.md");
  ASSERT_FALSE(across.has_value());
  EXPECT_EQ(across.error().to_string(), "'rename across repositories' is not supported");

  const Ino org = walk(*ll_, root_, {"acme"})[0].ref.ino();
  InodeRef org_ref = InodeRef::from_weak(ll_, org);
  InodeRef top = InodeRef::from_weak(ll_, kRootIno);
  struct Case {
    const InodeRef* from;
    const InodeRef* to;
    Ino reported;
  };
  for (const Case& c :
       {Case{&top, &site, kRootIno}, Case{&site, &org_ref, org}, Case{&org_ref, &top, org}}) {
    auto refused = ll_->rename(*c.from, "x", *c.to, "y");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(),
              fmt::format("inode {} is outside any repo interior", c.reported));
  }
  // A directory below itself: one made here, and one the service holds.
  auto local = ll_->mkdir(site, "d", 0755);
  ASSERT_TRUE(local.has_value());
  ASSERT_TRUE(ll_->mkdir(local->ref, "sub", 0755).has_value());
  InodeRef sub = ref("d/sub");
  InodeRef lib = ref("src/lib");
  struct Into {
    const InodeRef* parent;
    std::string name;
    const InodeRef* into;
    std::string text;
  };
  for (const Into& c :
       {Into{&site, "d", &sub, "invalid argument: cannot move 'd' into itself"},
        Into{&site, "src", &lib, "invalid argument: cannot move 'src' into itself"}}) {
    auto refused = ll_->rename(*c.parent, c.name, *c.into, "x");
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().to_string(), c.text);
  }
  EXPECT_TRUE(found(site, "d"));
  EXPECT_TRUE(found(local->ref, "sub"));

  auto unlinked = ll_->unlink(org_ref, "site");
  ASSERT_FALSE(unlinked.has_value());
  EXPECT_EQ(unlinked.error().to_string(),
            fmt::format("inode {} is outside any repo interior", org));
  EXPECT_EQ(calls("ApplyOps"), 0u);
}

}  // namespace
}  // namespace tulv::inode
