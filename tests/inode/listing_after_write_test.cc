/*
 * Runs a `TulvLL` against the test service and checks that, after its own writes, its directory
 * listings still match what the service holds. Writes go through `ll_`, while the expected entries
 * are read straight from `repo_`, which adds nothing to the `ListTree` count. The tests compare
 * that count before and after a step to tell a listing served from the cache from one fetched
 * again. References belong to the current instance, so `start` has to run before a test takes any.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "inode/tulv_ll.h"
#include "ll_fixture.h"

namespace tulv::inode {
namespace {

using testing::bytes;

class ListingAfterWriteTest : public testing::LlFixture {
 protected:
  void SetUp() override {
    LlFixture::SetUp();
    start({});
  }

  // May be called again within a test to swap in an instance with hooks; the server and its
  // repository stay as they are. The fixture's clock replaces whatever clock `env` carried.
  void start(TulvLL::Env env) {
    // References into the previous instance go first, before `ll_` is replaced below.
    pinned_.clear();
    root_ = InodeRef();
    env.clock = clock_;
    auto built = TulvLL::new_with_runtime_options(options(), {}, std::move(env));
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    ll_ = std::move(*built);
    root_ = ll_->root();
  }

  // acme/site/<names...>, its directories pinned as the path layer pins them.
  InodeRef ref(const std::vector<std::string>& names) {
    return site_ref(*ll_, root_, names, pinned_);
  }

  // Writes `content` over the file and sends it.
  void put(Ino file, std::string_view content) {
    // Emptying the file first keeps the tail of a longer old content from surviving a shorter new
    // one.
    ASSERT_TRUE(ll_->file_wal()->truncate(file, 0).has_value());
    ASSERT_TRUE(ll_->file_wal()->write(file, 0, bytes(content)).has_value());
    auto flushed = ll_->flush_file(file);
    ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
  }

  // The directory's listing as this instance shows it now, checked against what the service
  // lists for the directory's tree: the same entries in the same order.
  void expect_listing_is_the_services(const InodeRef& dir, const std::string& what) {
    // Opened before the record is read, so the tree id below is the one the directory has after
    // the listing was served. A directory that is only local has no tree and fails the check that
    // follows.
    auto handle = ll_->opendir(dir);
    ASSERT_TRUE(handle.has_value()) << what << ": " << handle.error().to_string();
    auto record = ll_->table().get(dir.ino());
    ASSERT_TRUE(record && record->backing.vcs_entry() && record->backing.vcs_entry()->tree())
        << what;
    const client::Oid tree = record->backing.vcs_entry()->tree()->oid;
    auto cached = ll_->data()->list_tree("acme", "site", tree);
    ASSERT_TRUE(cached.has_value()) << what;

    std::vector<test_server::TreeItem> service;
    std::string token;
    // Collects every page; an empty token marks the last one.
    do {
      auto page = repo_->list_tree(tree.bytes(), 0, token);
      ASSERT_TRUE(page.has_value()) << what;
      service.insert(service.end(), page->items.begin(), page->items.end());
      token = page->next_token;
    } while (!token.empty());

    ASSERT_EQ(cached->size(), service.size()) << what;
    // The handle may hold more than the service does, such as a directory kept only locally, but
    // those extras must come after the service's entries because the loop compares by index. Both
    // size checks are fatal since the loop indexes all three lists up to `service.size()`.
    ASSERT_GE(handle->entries.size(), service.size()) << what;
    for (std::size_t i = 0; i < service.size(); ++i) {
      const data::TreeListingEntry& mine = (*cached)[i];
      EXPECT_EQ(mine.name, service[i].name) << what;
      EXPECT_EQ(mine.oid.bytes(), service[i].id) << what << " " << mine.name;
      EXPECT_EQ(mine.mode, service[i].mode) << what << " " << mine.name;
      EXPECT_EQ(mine.size, service[i].size) << what << " " << mine.name;
      EXPECT_EQ(handle->entries[i].name, service[i].name) << what;
      EXPECT_EQ(handle->entries[i].attr.size, service[i].size) << what;
      // Executables count as plain files here; their mode is compared separately above.
      const InodeKind kind = service[i].mode == test_server::kModeTree      ? InodeKind::Directory
                             : service[i].mode == test_server::kModeSymlink ? InodeKind::Symlink
                                                                            : InodeKind::File;
      EXPECT_EQ(handle->entries[i].attr.itype, kind) << what << " " << mine.name;
    }
  }

  std::vector<InodeRef> pinned_;
  std::shared_ptr<TulvLL> ll_;
  InodeRef root_;
};

// The cases form one sequence over the same tree: "delete" removes the file "create" made, and
// "rename across directories" moves the "app.cc" that "rename in place" produced. Reordering them
// breaks later ones.
TEST_F(ListingAfterWriteTest, AListingCachedBeforeOurWriteIsServedAfterItWithoutAListing) {
  InodeRef site = ref({});
  InodeRef src = ref({"src"});
  InodeRef main_cc = ref({"src", "main.cc"});
  std::optional<CreateReply> made;
  struct Case {
    std::string what;
    std::function<void()> op;
    std::vector<const InodeRef*> dirs;  // the directories whose listings the write changed
  };
  const Case kCases[] = {
      {"create",
       [&] {
         auto created = ll_->create(src.ino(), "new.txt", 0644);
         ASSERT_TRUE(created.has_value()) << created.error().to_string();
         made = std::move(*created);
         put(made->entry.ino(), "new\n");
       },
       {&src}},
      {"modify", [&] { put(main_cc.ino(), "int main() { return 1; }\n"); }, {&src}},
      {"create executable",
       [&] {
         auto created = ll_->create(site.ino(), "tool.sh", 0755);
         ASSERT_TRUE(created.has_value()) << created.error().to_string();
         put(created->entry.ino(), "#!/bin/sh\n");
       },
       {&site}},
      {"delete", [&] { ASSERT_TRUE(ll_->unlink(src, "new.txt").has_value()); }, {&src}},
      {"rename in place",
       [&] { ASSERT_TRUE(ll_->rename(src, "main.cc", src, "app.cc").has_value()); },
       {&src}},
      {"rename over a file",
       [&] { ASSERT_TRUE(ll_->rename(site, "README.md", site, "run.sh").has_value()); },
       {&site}},
      {"rename a directory",
       [&] { ASSERT_TRUE(ll_->rename(src, "lib", src, "zlib").has_value()); },
       {&src}},
      {"rename across directories",
       [&] { ASSERT_TRUE(ll_->rename(src, "app.cc", site, "app.cc").has_value()); },
       {&src, &site}},
      {"symlink",
       [&] {
         auto link = ll_->symlink(src, "ln", "../app.cc");
         ASSERT_TRUE(link.has_value()) << link.error().to_string();
       },
       {&src}},
  };
  for (const Case& c : kCases) {
    // Puts the listing in the cache before the write, which is the state under test.
    for (const InodeRef* dir : c.dirs) ASSERT_TRUE(ll_->opendir(*dir).has_value()) << c.what;
    c.op();
    // A fatal assertion inside `op` only leaves that lambda, so the loop has to stop here itself.
    if (HasFatalFailure()) return;
    // Counted after the write, so that only the reads of the listings are measured.
    const auto lists = calls("ListTree");
    for (const InodeRef* dir : c.dirs) expect_listing_is_the_services(*dir, c.what);
    EXPECT_EQ(calls("ListTree"), lists) << c.what;
  }
}

// A write changes the tree id of each directory above it, up to the repository's root. Here the
// count is taken around the write alone, and contents are compared afterwards.
TEST_F(ListingAfterWriteTest, AWriteBelowListedDirectoriesListsNoneOfThemAgain) {
  InodeRef site = ref({});
  InodeRef src = ref({"src"});
  InodeRef lib = ref({"src", "lib"});
  InodeRef util_cc = ref({"src", "lib", "util.cc"});
  std::optional<InodeRef> deep_a, deep_b;
  struct Case {
    std::string what;
    std::function<void()> op;
    std::vector<const InodeRef*> dirs;  // each directory on the written path
  };
  const Case kCases[] = {
      {"modify two deep", [&] { put(util_cc.ino(), "// util, changed\n"); }, {&site, &src, &lib}},
      {"create two deep",
       [&] {
         auto created = ll_->create(lib.ino(), "more.cc", 0644);
         ASSERT_TRUE(created.has_value()) << created.error().to_string();
         put(created->entry.ino(), "// more\n");
       },
       {&site, &src, &lib}},
      {"create at the root",
       [&] {
         auto created = ll_->create(site.ino(), "top.txt", 0644);
         ASSERT_TRUE(created.has_value()) << created.error().to_string();
         put(created->entry.ino(), "top\n");
       },
       {&site}},
      {"create in directories made here",
       [&] {
         auto a = ll_->mkdir(src, "a", 0755);
         ASSERT_TRUE(a.has_value()) << a.error().to_string();
         auto b = ll_->mkdir(a->ref, "b", 0755);
         ASSERT_TRUE(b.has_value()) << b.error().to_string();
         auto created = ll_->create(b->ref.ino(), "f.txt", 0644);
         ASSERT_TRUE(created.has_value()) << created.error().to_string();
         put(created->entry.ino(), "f\n");
         // Kept past the case because these directories don't exist yet when the table of cases is
         // built; they are checked after the loop.
         deep_a = std::move(a->ref);
         deep_b = std::move(b->ref);
       },
       {&site, &src}},
      {"delete",
       [&] { ASSERT_TRUE(ll_->unlink(lib, "more.cc").has_value()); },
       {&site, &src, &lib}},
      // The service keeps no empty directory: "lib" leaves "src", and stays here as a local one.
      {"delete the last file",
       [&] { ASSERT_TRUE(ll_->unlink(lib, "util.cc").has_value()); },
       {&site, &src}},
  };
  for (const Case& c : kCases) {
    const auto lists = calls("ListTree");
    c.op();
    if (HasFatalFailure()) return;
    EXPECT_EQ(calls("ListTree"), lists) << c.what;
    for (const InodeRef* dir : c.dirs) expect_listing_is_the_services(*dir, c.what);
  }
  ASSERT_TRUE(deep_b.has_value());
  // The helper demands a tree from the service, so this also shows that directories that began
  // with `mkdir` took on one once a file was written below them.
  expect_listing_is_the_services(*deep_a, "made here");
  expect_listing_is_the_services(*deep_b, "made here");
  auto kept = ll_->table().get(lib.ino());
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->backing.is_local());
  EXPECT_TRUE(ll_->opendir(lib).has_value());
}

TEST_F(ListingAfterWriteTest, AListingOvertakenByAnotherWriteIsListedFromTheService) {
  // Between the snapshot of "first.txt" and its tree ids, a whole write of "second.txt" lands:
  // neither write's listing before accounts for the other's entry.
  std::optional<Ino> overtaken;
  bool overtook = false;
  TulvLL::Env env;
  env.before_tree_ids = [&](Ino ino) {
    // `overtaken` is empty until "first.txt" has been created, and an empty optional equals no
    // number, so earlier calls do nothing. The flag is set before the nested write, so the body
    // runs at most once.
    if (ino != overtaken || overtook) return;
    overtook = true;
    auto second = ll_->create(ref({}).ino(), "second.txt", 0644);
    ASSERT_TRUE(second.has_value()) << second.error().to_string();
    put(second->entry.ino(), "2\n");
  };
  start(std::move(env));
  InodeRef site = ref({});
  ASSERT_TRUE(ll_->opendir(site).has_value());
  auto first = ll_->create(site.ino(), "first.txt", 0644);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  overtaken = first->entry.ino();
  put(first->entry.ino(), "1\n");
  // Confirms that the second write really landed inside the first one's flush.
  ASSERT_TRUE(overtook);
  const auto lists = calls("ListTree");
  expect_listing_is_the_services(site, "overtaken");
  // Exactly one call: the opened handle and the cached listing read after it share a single fetch.
  EXPECT_EQ(calls("ListTree"), lists + 1);
  auto handle = ll_->opendir(site);
  ASSERT_TRUE(handle.has_value());
  int found = 0;
  for (const auto& e : handle->entries) found += e.name == "first.txt" || e.name == "second.txt";
  EXPECT_EQ(found, 2);
}

}  // namespace
}  // namespace tulv::inode
