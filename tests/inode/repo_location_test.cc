/*
 * Checks how an inode is placed in its repository by walking parent records upward, and how the
 * walk ends when the chain is broken, too long or circular. RepoLocationTest inserts directory
 * records by hand through place() and chain(), below the acme organisation, and calls the
 * resolvers on them. Two kinds of failure are told apart: a missing parent record makes the inode
 * stale, while a walk that finds no repository or runs too long is a fault.
 */
#include "inode/repo_location.h"

#include <gtest/gtest.h>

#include "inode/tulv_ll.h"
#include "ll_fixture.h"
#include "util/log_capture.h"

namespace tulv::inode {
namespace {

TEST(JoinRepoPath, PushesEachPartOntoTheRoot) {
  struct Case {
    const char* org;
    const char* repo;
    const char* path;
    const char* want;
  };
  // A part that starts with "/" replaces whatever came before it, so the repo "/site" gives
  // "/site/a" and the path "/abs" stands alone. An empty path adds no trailing slash, and "acme/"
  // does not lead to a double one.
  const Case kCases[] = {
      {"acme", "site", "", "/acme/site"},
      {"acme", "site", "src/main.cc", "/acme/site/src/main.cc"},
      {"/acme", "site", "a", "/acme/site/a"},
      {"acme", "/site", "a", "/site/a"},
      {"acme", "site", "/abs", "/abs"},
      {"acme/", "site", "", "/acme/site"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(join_repo_path(c.org, c.repo, c.path), c.want) << c.org << " " << c.repo;
  }
}

// A file system without a service behind it; records are placed by hand.
class RepoLocationTest : public testing::LlFixture {
 protected:
  void SetUp() override {
    LlFixture::SetUp();
    ll_ = build();
    ASSERT_TRUE(ll_);
    org_ = *ll_->table().orgs().ino_of("acme");
  }

  // A directory record `name` under `parent`, with a fresh number.
  Ino place(Ino parent, std::string name) {
    InodeRecord r;
    // child_ino must run before name is moved into the record, and insert_new succeeds only if the
    // number is not yet in the table.
    r.attr.ino = ll_->child_ino(parent, name);
    r.attr.parent = parent;
    r.attr.itype = InodeKind::Directory;
    r.name = std::move(name);
    EXPECT_TRUE(ll_->table().insert_new(r));
    return r.attr.ino;
  }

  // A chain of `depth` records from a repository root down; the deepest one.
  Ino chain(std::uint32_t depth) {
    Ino at = place(org_, "site");
    // Starts at 1 because the repository root is already the first record: chain(3) is the root
    // with two "d" records below it.
    for (std::uint32_t i = 1; i < depth; ++i) at = place(at, "d");
    return at;
  }

  std::shared_ptr<TulvLL> ll_;
  Ino org_ = 0;
};

TEST_F(RepoLocationTest, PlacesRootsAndEntriesBelowThem) {
  const Ino repo = place(org_, "site");
  const Ino a = place(repo, "a");
  const Ino b = place(a, "b");
  const Ino c = place(b, "c");

  EXPECT_EQ(ll_->resolve_repo_location(repo), (RepoLocation{"acme", "site", ""}));
  EXPECT_EQ(ll_->resolve_repo_location(c), (RepoLocation{"acme", "site", "a/b/c"}));
  EXPECT_EQ(ll_->resolve_org_repo(c), (std::pair<std::string, std::string>{"acme", "site"}));
  EXPECT_EQ(ll_->repo_path(b), "a/b");
  EXPECT_EQ(ll_->repo_name_of(c), "site");
  EXPECT_EQ(ll_->repo_relative_path(c), (RepoLocation{"acme", "site", "a/b/c"}));
}

TEST_F(RepoLocationTest, RootAndOrganisationAreOutsideEveryRepository) {
  log::CaptureSink sink;
  for (Ino ino : {kRootIno, org_}) {
    auto r = ll_->resolve_repo_location(ino);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().to_string().starts_with(
        "internal tulv bug: walk-up reached None parent on repo-interior inode"))
        << r.error().to_string();
    EXPECT_EQ(r.error().get_if<util::Fault>()->message(),
              "walk-up reached None parent on repo-interior inode");
    EXPECT_FALSE(ll_->repo_name_of(ino));
  }
  sink.clear();
  EXPECT_FALSE(ll_->repo_relative_path(org_));
  EXPECT_TRUE(sink.with_message("repo_relative_path: failed to resolve").empty());
}

TEST_F(RepoLocationTest, AMissingParentRecordMakesTheInodeStale) {
  const Ino repo = place(org_, "site");
  const Ino a = place(repo, "a");
  const Ino b = place(a, "b");
  ll_->table().itable().take(a);
  auto r = ll_->resolve_repo_location(b);
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is<FsError::Stale>()) << r.error().to_string();
  // The error names b, the inode that was asked for, not the missing a.
  EXPECT_EQ(r.error().get_if<FsError::Stale>()->addr, b);

  log::CaptureSink sink;
  EXPECT_FALSE(ll_->repo_relative_path(b));
  // The quick walk finds no repository either, so nothing is logged.
  EXPECT_TRUE(sink.with_message("repo_relative_path: failed to resolve").empty());
}

TEST_F(RepoLocationTest, TheWalkReadsAtMost4096Records) {
  const Ino deepest_ok = chain(kMaxParentWalkDepth);
  auto ok = ll_->resolve_repo_location(deepest_ok);
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  // A chain of n records has n-1 names "d" and n-2 slashes between them. For n = 3 that is "d/d",
  // or 2 * 2 - 1 = 3 characters.
  EXPECT_EQ(ok->path.size(), 2 * (kMaxParentWalkDepth - 1) - 1);

  const Ino too_deep = place(deepest_ok, "d");
  log::CaptureSink sink;
  auto r = ll_->resolve_repo_location(too_deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().get_if<util::Fault>()->message(),
            "parent chain exceeded MAX_PARENT_WALK_DEPTH for inode " + std::to_string(too_deep));
  auto events = sink.with_message("parent chain exceeded MAX_PARENT_WALK_DEPTH");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Error);
  EXPECT_EQ(events[0].field_text("addr"), std::to_string(too_deep));
}

TEST_F(RepoLocationTest, AParentCycleEndsEveryWalk) {
  // Two records that name each other as parent, as a broken rename could leave them.
  const Ino a = place(org_, "loop-a");
  const Ino b = place(a, "loop-b");
  ll_->table().itable().update(a, [&](InodeRecord& r) { r.attr.parent = b; });
  // The organisation can no longer be reached from b, so the walks must stop by a limit or a loop
  // check, the one behind repo_name_of included.
  EXPECT_FALSE(ll_->repo_name_of(b));
  EXPECT_FALSE(ll_->resolve_repo_location(b).has_value());
  EXPECT_FALSE(ll_->repo_relative_path(b));
}

}  // namespace
}  // namespace tulv::inode
