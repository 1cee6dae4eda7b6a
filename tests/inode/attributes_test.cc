/*
 * Drives setattr, truncate and touch_dir over a test service and checks three places against each
 * other: the returned attributes, the inode table and the calls the service received. Mode changes
 * are reduced to what can be stored, and only a changed executable bit on a file the service holds
 * becomes an ApplyOps call. Explicit times are accepted without effect, while truncation and
 * touch_dir set the time from the test clock. Local files are put straight into the ephemeral
 * tree, so they must be added after start(), which builds a new layer.
 */
#include <gtest/gtest.h>

#include "inode/tulv_ll.h"
#include "ll_fixture.h"

namespace tulv::inode {
namespace {

using testing::bytes;

class AttributesTest : public testing::LlFixture {
 protected:
  void SetUp() override {
    LlFixture::SetUp();
    start(options());
  }

  // Can be called again to restart with other options. The old references are dropped before the
  // layer they came from is replaced, and the root is taken anew from the new layer.
  void start(data::CoreOptions o) {
    pinned_.clear();
    root_ = InodeRef();
    ll_ = build(std::move(o));
    ASSERT_TRUE(ll_);
    root_ = ll_->root();
  }

  // acme/site/<names...>, its directories pinned as the path layer pins them.
  InodeRef ref(const std::vector<std::string>& names) {
    return site_ref(*ll_, root_, names, pinned_);
  }

  // A file only this machine holds, in acme/site's ephemeral tree at the top.
  void put_local_file(std::string_view name, std::string_view content) {
    auto parent = ll_->ephemeral().ensure_parents("acme", "site", "");
    ASSERT_TRUE(parent.has_value());
    auto node = storage::EphemeralNode::new_file(ll_->ephemeral().heap(), bytes(content), 0644);
    ASSERT_TRUE(node.has_value());
    ASSERT_TRUE((*parent)->insert_child(name, *node).has_value());
  }

  // Passes the mode alone. The empty arguments are the size before it and the two times after it,
  // and each means that the attribute is left as it is.
  std::expected<InodeAttr, FsError> chmod(const InodeRef& r, std::uint32_t mode) {
    return ll_->setattr(r, std::nullopt, mode, std::nullopt, std::nullopt);
  }

  std::vector<InodeRef> pinned_;
  std::shared_ptr<TulvLL> ll_;
  InodeRef root_;
};

TEST_F(AttributesTest, ModeByKindAndWhereTheFileLives) {
  put_local_file("new.txt", "fresh\n");
  put_local_file("scratch.log", "tmp\n");
  struct Case {
    std::vector<std::string> path;
    std::uint32_t mode;
    std::uint16_t want;
  };
  // No case below reaches the service: unchanged bits, directories, links, a file the service
  // does not have yet, an ignored file held only here.
  const auto ops = calls("ApplyOps");
  // Files end up as 0644 or 0755 by their executable bit: 0666 gives 0644 and 0500 gives 0755.
  // Directories and links keep a fixed mode whatever is asked, so src stays 0755 even for 0600.
  // The order matters for scratch.log, which goes to 0755 and then back to 0644.
  for (const Case& c : std::vector<Case>{{{"README.md"}, 0600, 0644},
                                         {{"README.md"}, 0666, 0644},
                                         {{"run.sh"}, 0500, 0755},
                                         {{"src"}, 0700, 0755},
                                         {{"src"}, 0600, 0755},
                                         {{"link"}, 0600, 0777},
                                         {{"new.txt"}, 0700, 0755},
                                         {{"scratch.log"}, 0711, 0755},
                                         {{"scratch.log"}, 0600, 0644}}) {
    InodeRef r = ref(c.path);
    auto attr = chmod(r, c.mode);
    ASSERT_TRUE(attr.has_value()) << c.path.back() << ": " << attr.error().to_string();
    EXPECT_EQ(attr->perm, c.want) << c.path.back() << " " << c.mode;
    // The table must agree with the returned attributes, or a later read of the inode would show
    // the old mode.
    EXPECT_EQ(ll_->table().get(r.ino())->attr.perm, c.want) << c.path.back();
  }
  EXPECT_EQ(calls("ApplyOps"), ops);
  // The ignored node itself carries the bits.
  auto node = ll_->ephemeral().lookup_path("acme", "site", "scratch.log");
  ASSERT_TRUE(node);
  // The last case for scratch.log asked for 0600, which is stored here in its reduced form, 0644.
  EXPECT_EQ(node->attr().mode, 0644);
}

TEST_F(AttributesTest, ExecutableBitOfAStoredFileIsSentAsAModeOperation) {
  InodeRef main_cc = ref({"src", "main.cc"});
  // Counted after the lookup, so that the difference below belongs to the mode change alone.
  const auto ops = calls("ApplyOps");
  auto attr = chmod(main_cc, 0700);
  ASSERT_TRUE(attr.has_value()) << attr.error().to_string();
  EXPECT_EQ(attr->perm, 0755);
  EXPECT_EQ(ll_->table().get(main_cc.ino())->attr.perm, 0755);

  ASSERT_EQ(calls("ApplyOps"), ops + 1);
  const auto* request =
      server_->controls().calls("ApplyOps").back().request<vcs::ApplyOpsRequest>();
  ASSERT_NE(request, nullptr);
  ASSERT_EQ(request->ops_size(), 1);
  ASSERT_TRUE(request->ops(0).has_set_mode());
  EXPECT_EQ(request->ops(0).set_mode().path(), "src/main.cc");
  // A decimal number whose digits spell the octal mode. Written as an octal literal, 0100755 would
  // be 33261 and would not match.
  EXPECT_EQ(request->ops(0).set_mode().mode(), 100755u);

  // The directories now name the snapshot's trees: a fresh lookup lists the new mode.
  auto src = ll_->table().get(pinned_[2].ino());
  // The pins follow the path from the top: acme is 0, site is 1 and src is 2.
  ASSERT_TRUE(src.has_value());
  auto listing = ll_->data()->list_tree("acme", "site", src->backing.vcs_entry()->tree()->oid);
  ASSERT_TRUE(listing.has_value());
  // Without this flag the loop would pass without checking anything if the listing had no main.cc.
  bool seen = false;
  for (const auto& e : *listing) {
    if (e.name == "main.cc") {
      seen = true;
      EXPECT_EQ(e.mode, 100755u);
      // The file's own table entry must name the same blob as the new listing, so that the file
      // and its directory agree.
      EXPECT_EQ(ll_->table().get(main_cc.ino())->backing.vcs_entry()->blob()->oid, e.oid);
    }
  }
  EXPECT_TRUE(seen);
}

// An explicit time is accepted but dropped, and only for inodes inside a repository. The
// repository's own directory is refused, as it is not a child of one.
TEST_F(AttributesTest, TimesChangeNothingAndNeedTheRepositoryInterior) {
  InodeRef readme = ref({"README.md"});
  const WallTime before = ll_->table().get(readme.ino())->attr.mtime;
  // Moves the clock so that the requested time differs from the stored one; otherwise an applied
  // time would look the same as an ignored one.
  clock_->advance(std::chrono::hours(1));
  const WallTime later = ll_->wall_now();
  auto attr = ll_->setattr(readme, std::nullopt, std::nullopt, later, later);
  ASSERT_TRUE(attr.has_value());
  EXPECT_EQ(attr->mtime, before);

  auto site = must(*ll_, must(*ll_, root_, "acme").ref, "site");
  auto refused = ll_->setattr(site.ref, std::nullopt, std::nullopt, later, later);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            fmt::format("inode {} is not a repo child", site.ref.ino()));

  EXPECT_FALSE(ll_->is_repo_interior(kRootIno));
  EXPECT_FALSE(ll_->is_repo_interior(*ll_->table().orgs().ino_of("acme")));
  EXPECT_FALSE(ll_->is_repo_interior(site.ref.ino()));
  EXPECT_TRUE(ll_->is_repo_interior(readme.ino()));
  // A number that the table does not know counts as interior: only the root, organisation and
  // repository inodes are told apart from the rest.
  EXPECT_TRUE(ll_->is_repo_interior(999999));
}

TEST_F(AttributesTest, SizeZeroEmptiesAServiceFileNow) {
  InodeRef readme = ref({"README.md"});
  // Makes the present differ from the time of the lookup, so the check on mtime below can tell a
  // fresh time from a kept one.
  clock_->advance(std::chrono::minutes(5));
  auto attr = ll_->setattr(readme, 0, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(attr.has_value()) << attr.error().to_string();
  EXPECT_EQ(attr->size, 0u);
  // No time was passed in, so the truncation itself has to set this one.
  EXPECT_EQ(attr->mtime, ll_->wall_now());
  // The new size is held as one entry in the write log.
  EXPECT_EQ(ll_->file_wal()->entry_count(), 1u);
}

TEST_F(AttributesTest, TruncationRefusals) {
  InodeRef src = ref({"src"});
  auto acme = must(*ll_, root_, "acme");
  struct Case {
    // A pointer, so that the cases refer to the references held by the test and the fixture, which
    // outlive the loop.
    const InodeRef* inode;
    const char* text;
  };
  for (const Case& c :
       std::vector<Case>{{&src, "truncate called on a directory inode"},
                         {&root_, "truncate called on a non-file synthetic inode"},
                         {&acme.ref, "truncate called on a non-file synthetic inode"}}) {
    auto cut = ll_->truncate(*c.inode, 0);
    ASSERT_FALSE(cut.has_value()) << c.text;
    EXPECT_NE(cut.error().to_string().find(c.text), std::string::npos) << cut.error().to_string();
  }
}

TEST_F(AttributesTest, ReadOnlyRepositoryRefusesTruncationOutsideTheEphemeralStore) {
  data::CoreOptions o = options();
  // The options take effect when the layer is built, hence the restart below with the repository
  // marked as read-only.
  o.orgs[0].repos = {data::RepoSpec{"site", std::nullopt, true}};
  start(std::move(o));
  put_local_file("scratch.log", "tmp\n");
  InodeRef readme = ref({"README.md"});
  auto cut = ll_->truncate(readme, 0);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().to_string(), "repo is read-only");

  InodeRef scratch = ref({"scratch.log"});
  // The content is four bytes, so a cut to one byte shows a real partial truncation, and the local
  // file accepts it although its repository is read-only.
  ASSERT_TRUE(ll_->truncate(scratch, 1).has_value());
  EXPECT_EQ(ll_->table().get(scratch.ino())->attr.size, 1u);
}

TEST_F(AttributesTest, TouchDirSetsNowAndIgnoresAbsentInodes) {
  InodeRef src = ref({"src"});
  clock_->advance(std::chrono::minutes(3));
  ll_->touch_dir(src.ino());
  EXPECT_EQ(ll_->table().get(src.ino())->attr.mtime, ll_->wall_now());
  // An unknown number must be passed over without creating a table entry for it.
  ll_->touch_dir(999999);
  EXPECT_FALSE(ll_->table().contains(999999));
}

}  // namespace
}  // namespace tulv::inode
