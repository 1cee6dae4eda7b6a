#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <thread>

#include "inode/local_dirs.h"
#include "ns_fixture.h"

namespace tulv::inode {
namespace {

using testing::as;

class MkdirRmdirTest : public testing::NsFixture {
 protected:
  void pinned_keep(InodeRef r) {
    std::lock_guard lock(mu_);
    kept_.push_back(std::move(r));
  }
  std::mutex mu_;
  std::vector<InodeRef> kept_;  // guarded by mu_
};

TEST_F(MkdirRmdirTest, MkdirMakesALocalDirectoryWithTheLowTwelveModeBitsAndSendsNothing) {
  struct Case {
    std::string name;
    std::uint32_t mode;
    std::uint16_t perm;
  };
  const Case kCases[] = {{"plain", 0755, 0755}, {"sticky", 041777, 01777}, {"shut", 0700, 0700}};
  InodeRef site = ref("");
  for (const Case& c : kCases) {
    auto made = ll_->mkdir(site, c.name, c.mode);
    ASSERT_TRUE(made.has_value()) << c.name << ": " << made.error().to_string();
    EXPECT_EQ(made->attr.perm, c.perm) << c.name;
    EXPECT_EQ(made->attr.size, 0u);
    EXPECT_EQ(made->attr.itype, InodeKind::Directory);
    EXPECT_TRUE(ll_->table().get(made->ref.ino())->backing.is_local()) << c.name;
    auto again = ll_->lookup(site, c.name);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_EQ(again->ref.ino(), made->ref.ino());
    EXPECT_TRUE(names(site).contains(c.name));
  }
  EXPECT_EQ(calls("ApplyOps"), 0u);
  EXPECT_EQ(calls("CreateChange"), 0u);
}

TEST_F(MkdirRmdirTest, MkdirInAReadOnlyRepositoryWorksOnlyUnderAnIgnoredPath) {
  data::CoreOptions o = options();
  o.orgs[0].repos = {data::RepoSpec{"site", std::nullopt, true}};
  start(std::move(o));
  InodeRef site = ref("");
  auto tracked = ll_->mkdir(site, "tracked", 0755);
  ASSERT_FALSE(tracked.has_value());
  EXPECT_EQ(tracked.error().to_string(), "repo is read-only");
  EXPECT_FALSE(found(site, "tracked"));

  auto ignored = ll_->mkdir(site, "build.log", 0755);
  ASSERT_TRUE(ignored.has_value()) << ignored.error().to_string();
  auto record = ll_->table().get(ignored->ref.ino());
  EXPECT_TRUE(record->backing.ephemeral());
  EXPECT_TRUE(record->read_only);
}

TEST_F(MkdirRmdirTest, MkdirUnderAServiceDirectoryAppearsAtTheServiceOnlyWithAFlushedFile) {
  InodeRef lib = ref("src/lib");
  auto made = ll_->mkdir(lib, "deep", 0755);
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  ASSERT_NE(ll_->ephemeral().lookup_path("acme", "site", "src/lib/deep"), nullptr);
  EXPECT_FALSE(service_files().contains("src/lib/deep/f.txt"));

  InodeRef file = make_file(made->ref, "f.txt", "deep\n");
  ASSERT_TRUE(ll_->flush_file(file.ino()).has_value());
  EXPECT_EQ(service_files().at("src/lib/deep/f.txt"), "deep\n");
  // The local directory goes: the service holds it now, and its entry is what lookups see.
  EXPECT_EQ(ll_->ephemeral().lookup_path("acme", "site", "src/lib/deep"), nullptr);
  EXPECT_TRUE(names(ref("src/lib/deep")).contains("f.txt"));
}

TEST_F(MkdirRmdirTest, MkdirOfAnExistingLocalDirectoryKeepsItAndItsChildren) {
  InodeRef site = ref("");
  auto first = ll_->mkdir(site, "d", 0755);
  ASSERT_TRUE(first.has_value());
  InodeRef file = make_file(first->ref, "f.txt", "x");
  // What a second recursive make of the same path, racing the first, does.
  auto second = ll_->mkdir(site, "d", 0700);
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(second->ref.ino(), first->ref.ino());
  EXPECT_EQ(second->attr.perm, 0755);
  EXPECT_TRUE(names(first->ref).contains("f.txt"));
}

TEST_F(MkdirRmdirTest, ConcurrentMakesOfOneDirectoryShareItAndKeepEveryChild) {
  constexpr int kThreads = 8;
  InodeRef site = ref("");
  std::latch go(kThreads);
  std::vector<Ino> inos(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      auto made = ll_->mkdir(site, "shared", 0755);
      if (!made) return;
      inos[i] = made->ref.ino();
      auto file = ll_->create(made->ref.ino(), fmt::format("f{}", i), 0644);
      if (file) pinned_keep(std::move(file->entry));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> expected;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(inos[i], inos[0]) << i;
    expected.insert(fmt::format("f{}", i));
  }
  EXPECT_EQ(names(ref("shared")), expected);
}

TEST_F(MkdirRmdirTest, RmdirOfAnEmptyLocalDirectorySendsNothing) {
  InodeRef site = ref("");
  auto made = ll_->mkdir(site, "gone", 0755);
  ASSERT_TRUE(made.has_value());
  const Ino ino = made->ref.ino();
  auto removed = ll_->rmdir(site, "gone");
  ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
  EXPECT_FALSE(found(site, "gone"));
  EXPECT_EQ(calls("ApplyOps"), 0u);
  EXPECT_EQ(calls("CreateChange"), 0u);
  // Still referenced: detached, and a new directory of that name gets a new number.
  EXPECT_TRUE(ll_->table().get(ino)->detached);
  auto again = ll_->mkdir(site, "gone", 0755);
  ASSERT_TRUE(again.has_value());
  EXPECT_GT(again->ref.ino(), ino);
}

TEST_F(MkdirRmdirTest, RmdirRefusals) {
  InodeRef site = ref("");
  auto local = ll_->mkdir(site, "full", 0755);
  ASSERT_TRUE(local.has_value());
  InodeRef pending = make_file(local->ref, "f.txt", "not yet flushed");
  // A local directory beside the service's "src".
  ASSERT_TRUE(ll_->mkdir(site, "src", 0755).has_value());
  InodeRef placeholder = make_file(site, "new.txt", "");

  struct Case {
    std::string name;
    std::string text;
  };
  const Case kCases[] = {
      {"full", fmt::format("'full' in inode {} is not empty", site.ino())},
      {"src", fmt::format("'src' in inode {} is not empty", site.ino())},
      {"missing", fmt::format("'missing' not found in inode {}", site.ino())},
      {"README.md", fmt::format("inode {} is not a directory",
                                ll_->table()
                                    .known_child(site.ino(), "README.md")
                                    .value_or(ll_->child_ino(site.ino(), "README.md")))},
      {"new.txt", fmt::format("inode {} is not a directory", placeholder.ino())},
  };
  for (const Case& c : kCases) {
    auto removed = ll_->rmdir(site, c.name);
    ASSERT_FALSE(removed.has_value()) << c.name;
    EXPECT_EQ(removed.error().to_string(), c.text);
  }
  // A directory only the service holds, with a file in it.
  InodeRef src = ref("src");
  auto full_service = ll_->rmdir(src, "lib");
  ASSERT_FALSE(full_service.has_value());
  EXPECT_EQ(full_service.error().to_string(),
            fmt::format("'lib' in inode {} is not empty", src.ino()));
  EXPECT_EQ(calls("ApplyOps"), 0u);
  EXPECT_TRUE(found(site, "new.txt"));
  EXPECT_EQ(service_files().count("src/main.cc"), 1u);

  const Ino org = walk(*ll_, root_, {"acme"})[0].ref.ino();
  for (Ino parent : {kRootIno, org}) {
    InodeRef p = InodeRef::from_weak(ll_, parent);
    auto removed = ll_->rmdir(p, "site");
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().to_string(),
              fmt::format("inode {} is outside any repo interior", parent));
  }
}

TEST_F(MkdirRmdirTest, AnEmptiedServiceDirectoryStaysAsALocalOneAndGoesWithoutAServiceCall) {
  InodeRef lib = ref("src/lib");
  InodeRef src = ref("src");
  ASSERT_TRUE(ll_->unlink(lib, "util.cc").has_value());
  EXPECT_FALSE(service_files().contains("src/lib/util.cc"));
  // The service no longer holds src/lib; here it stays, empty, until removed.
  EXPECT_TRUE(found(src, "lib"));
  EXPECT_TRUE(names(lib).empty());
  EXPECT_TRUE(ll_->table().get(lib.ino())->backing.is_local());

  const auto ops = calls("ApplyOps");
  auto removed = ll_->rmdir(src, "lib");
  ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
  EXPECT_EQ(calls("ApplyOps"), ops);
  EXPECT_FALSE(found(src, "lib"));
  EXPECT_TRUE(found(src, "main.cc"));
}

// A tree read before a local directory was made may still hold its path because of what this
// instance removed since (a loop of `mkdir -p d`, a write into it, `rm -rf d`): it must not take
// the new directory out, or the next call into it finds no path. A tree numbered later decides.
TEST_F(MkdirRmdirTest, OnlyATreeNewerThanALocalDirectoryTakesItOut) {
  InodeRef src = ref("src");
  auto numbered = [&] {
    auto root = ll_->data()->resolve_numbered_root("acme", "site");
    EXPECT_TRUE(root.has_value());
    return root ? NumberedTree{root->tree.oid(), root->seq} : NumberedTree{};
  };
  // Holds src/lib, which every row below makes again locally after removing the file in it.
  const NumberedTree old = numbered();
  ASSERT_TRUE(ll_->unlink(ref("src/lib"), "util.cc").has_value());
  auto local = [&] { return ll_->ephemeral().lookup_path("acme", "site", "src/lib") != nullptr; };

  struct Case {
    std::string name;
    std::function<void()> make;  // leaves src/lib as an empty local directory
  };
  const Case kCases[] = {
      {"kept when emptied", [] {}},
      {"made again",
       [&] {
         ASSERT_TRUE(ll_->rmdir(src, "lib").has_value());
         ASSERT_TRUE(ll_->mkdir(src, "lib", 0755).has_value());
       }},
  };
  const std::string dirs[] = {"src/lib"};
  for (const Case& c : kCases) {
    c.make();
    ASSERT_TRUE(local()) << c.name;
    prune_followed_local_dirs(*ll_, "acme", "site", dirs, std::nullopt, old);
    prune_followed_local_dirs(*ll_, "acme", "site", dirs, old, numbered());
    prune_all_followed_local_dirs(*ll_, "acme", "site", old, numbered());
    EXPECT_TRUE(local()) << c.name;
    EXPECT_TRUE(found(src, "lib")) << c.name;
  }
  // A tree numbered after the directory was made that holds the path: the service's again.
  prune_followed_local_dirs(*ll_, "acme", "site", dirs, std::nullopt,
                            {old.oid, numbered().seq + 1});
  EXPECT_FALSE(local());
}

// The loop's `rm -rf d` removes d's last file, then d: a reset between the delete's send and its
// bookkeeping (another writer's commit taken in) took d's records away, and d must stay all the
// same, down to the deepest directory the file was in, until removed.
TEST_F(MkdirRmdirTest, AnEmptiedDirectoryStaysWhenAResetTookItsRecordsAwayMeanwhile) {
  InodeRef lib = ref("src/lib");
  bool reset = false;
  ll_->set_before_write_handle_hook([&](std::string_view op) {
    if (op != "delete_path" || std::exchange(reset, true)) return;
    ASSERT_TRUE(ll_->reset_repo_state("acme", "site", ResetKind::SameChange).has_value());
  });
  ASSERT_TRUE(ll_->unlink(lib, "util.cc").has_value());
  ASSERT_TRUE(reset);
  ll_->set_before_write_handle_hook(nullptr);
  EXPECT_FALSE(service_files().contains("src/lib/util.cc"));
  EXPECT_NE(ll_->ephemeral().lookup_path("acme", "site", "src/lib"), nullptr);
  InodeRef src = ref("src");
  ASSERT_TRUE(found(src, "lib"));
  EXPECT_TRUE(ll_->rmdir(src, "lib").has_value());
  EXPECT_FALSE(found(src, "lib"));
}

}  // namespace
}  // namespace tulv::inode
