/*
 * Tests the in-memory tree of files, directories and symlinks whose contents live in a
 * memory-mapped heap. EphemeralStore keeps one root directory per org and repo and walks paths
 * from it, while EphemeralNode does the reading, writing and linking of children. Nodes are
 * created unattached and become reachable only through insert_child or ensure_parents. They are
 * shared by pointer, so a node can outlive its place in the tree, its root and even the store.
 * Operations that may need space take the heap as an argument.
 */
#include "storage/ephemeral_store.h"

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "../test_dir.h"
#include "util/log_capture.h"

namespace tulv::storage {
namespace {

using testing::TestDir;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

class EphemeralStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // gtest builds a new fixture for each test, so every test starts with an empty store and 1 MiB
    // chunks.
    auto opened = EphemeralStore::open(dir_ / "heap_chunks", 1 << 20);
    ASSERT_TRUE(opened) << opened.error().to_string();
    store_ = std::move(*opened);
  }
  EphemeralHeap& heap() { return store_->heap(); }
  // The file is not part of any tree yet; a test that looks it up by path has to insert it first.
  EphemeralNodePtr file(std::string_view content, std::uint16_t mode = 0644) {
    auto f = EphemeralNode::new_file(heap(), bytes(content), mode);
    EXPECT_TRUE(f);
    return *f;
  }

  // Declared before store_ and so destroyed after it: the store ends while its directory still
  // exists.
  TestDir dir_;
  std::unique_ptr<EphemeralStore> store_;
};

TEST_F(EphemeralStoreTest, LookupPathIgnoresEmptyComponentsAndCreatesRootOnce) {
  EphemeralNodePtr root = store_->lookup_path("o", "r", "");
  // The first lookup creates the root; the later calls must return this same node.
  ASSERT_TRUE(root);
  EXPECT_EQ(root->attr().mode, 0755);
  EXPECT_EQ(root->attr().kind, InodeKind::Directory);
  EXPECT_EQ(store_->lookup_path("o", "r", "///"), root);
  EXPECT_EQ(store_->repo_root("o", "r"), root);
  EXPECT_NE(store_->repo_root("o", "other"), root);

  auto a = EphemeralNode::new_dir(0700);
  ASSERT_TRUE(root->insert_child("a", a));
  auto b = file("x");
  ASSERT_TRUE(a->insert_child("b", b));
  EXPECT_EQ(store_->lookup_path("o", "r", "a//b/"), b);
  EXPECT_EQ(store_->lookup_path("o", "r", "/a/b"), b);
  EXPECT_EQ(store_->lookup_path("o", "r", "a/b/c"), nullptr);  // through a file
  EXPECT_EQ(store_->lookup_path("o", "r", "a/missing"), nullptr);
  EXPECT_EQ(store_->lookup_path("o", "r", "a/./b"), nullptr);  // "." is an ordinary name
}

TEST_F(EphemeralStoreTest, RemoveRepoRootDetachesTreeAndNextUseStartsEmpty) {
  // Removing a root that was never created has to be harmless.
  store_->remove_repo_root("o", "never-used");
  auto root = store_->repo_root("o", "r");
  auto kept = file("still here");
  ASSERT_TRUE(root->insert_child("f", kept));
  store_->remove_repo_root("o", "r");
  auto fresh = store_->repo_root("o", "r");
  // The old root is still held here, so its address cannot be reused and the comparison proves
  // that a new node was made.
  EXPECT_NE(fresh, root);
  EXPECT_TRUE(fresh->read_dir().empty());
  EXPECT_EQ(kept->read_all(), bytes("still here"));
}

TEST_F(EphemeralStoreTest, WritesZeroFillGapsAndReportCount) {
  struct Case {
    const char* name;
    std::string initial;
    std::uint64_t offset;
    std::string data;
    std::string want;
  };
  // In the gap row, 10 zero bytes are filled in before "abc". The empty write at offset 5 still
  // extends the file to 5 bytes. In the last row 3 old bytes stay and 7 are written, which makes
  // 10.
  const Case cases[] = {
      {"gap", "", 10, "abc", std::string(10, '\0') + "abc"},
      {"empty write extends", "", 5, "", std::string(5, '\0')},
      {"append", "hello", 5, "!", "hello!"},
      {"overwrite inside", "hello", 1, "EL", "hELlo"},
      {"overwrite past end", "hello", 3, "LOWORLD", "helLOWORLD"},
  };
  for (const Case& c : cases) {
    auto f = file(c.initial);
    auto n = f->write_at(heap(), c.offset, bytes(c.data));
    ASSERT_TRUE(n) << c.name;
    // The count covers the caller's data and not the filling: the gap row reports 3 although the
    // file grows to 13 bytes.
    EXPECT_EQ(*n, c.data.size()) << c.name;
    EXPECT_EQ(f->read_all(), bytes(c.want)) << c.name;
    EXPECT_EQ(f->attr().size, c.want.size()) << c.name;
  }
}

TEST_F(EphemeralStoreTest, ReadsClipAtEndAndRefuseOtherKinds) {
  auto f = file("hello");
  EXPECT_EQ(f->read_at(1, 3), bytes("ell"));
  // Only 2 of the 100 bytes asked for exist from offset 3. At or past the end, the read succeeds
  // with an empty result.
  EXPECT_EQ(f->read_at(3, 100), bytes("lo"));
  EXPECT_EQ(f->read_at(5, 1), bytes(""));
  EXPECT_EQ(f->read_at(50, 1), bytes(""));
  auto link = EphemeralNode::new_symlink(heap(), bytes("../target"));
  ASSERT_TRUE(link);
  auto dir = EphemeralNode::new_dir(0755);
  // Reading the wrong kind gives no value at all, which keeps it apart from an empty read.
  EXPECT_FALSE((*link)->read_at(0, 1));
  EXPECT_FALSE(dir->read_at(0, 1));
  EXPECT_FALSE(dir->read_all());
  EXPECT_FALSE(f->read_link());
  EXPECT_EQ((*link)->read_link(), bytes("../target"));
}

TEST_F(EphemeralStoreTest, TruncateShortensOrZeroExtends) {
  auto f = file("hello");
  ASSERT_TRUE(f->truncate(heap(), 8));
  // The length is spelled out because a plain literal would stop at the first zero byte.
  EXPECT_EQ(f->read_all(), bytes(std::string("hello\0\0\0", 8)));
  ASSERT_TRUE(f->truncate(heap(), 2));
  EXPECT_EQ(f->read_all(), bytes("he"));
  ASSERT_TRUE(f->truncate(heap(), 0));
  EXPECT_EQ(f->attr().size, 0u);
}

TEST_F(EphemeralStoreTest, WrongKindsFailAndChangeNothing) {
  auto f = file("abc");
  auto dir = EphemeralNode::new_dir(0755);
  EXPECT_TRUE(dir->write_at(heap(), 0, bytes("x")).error().is_wrong_node_kind());
  EXPECT_TRUE(dir->truncate(heap(), 3).error().is_wrong_node_kind());
  auto inserted = f->insert_child("x", dir);
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().to_string(), "ephemeral heap: wrong node kind for operation");
  EXPECT_EQ(inserted.error().debug_string(), "WrongNodeKind");
  EXPECT_EQ(f->read_all(), bytes("abc"));
  EXPECT_TRUE(f->read_dir().empty());
  EXPECT_FALSE(f->lookup_child("x"));
  // Unlike insert_child, removal reports the wrong kind only as a null result, the same as for a
  // missing name.
  EXPECT_EQ(f->remove_child("x"), nullptr);
}

TEST_F(EphemeralStoreTest, EntriesReportSizeModeAndKindByChildKind) {
  auto root = store_->repo_root("o", "r");
  auto sub = EphemeralNode::new_dir(0700);
  ASSERT_TRUE(sub->insert_child("one", file("1")));
  ASSERT_TRUE(sub->insert_child("two", file("2")));
  auto link = EphemeralNode::new_symlink(heap(), bytes("abcd"));
  ASSERT_TRUE(root->insert_child("f", file("12345", 0600)));
  ASSERT_TRUE(root->insert_child("l", *link));
  ASSERT_TRUE(root->insert_child("d", sub));
  (*link)->set_mode(0600);  // ignored for links
  // Changed after the insert, yet the entry below shows 0750: attributes come from the node at
  // lookup and are not fixed when it is linked.
  sub->set_mode(0750);

  auto f = root->lookup_child("f");
  auto l = root->lookup_child("l");
  auto d = root->lookup_child("d");
  ASSERT_TRUE(f && l && d);
  // Size means something different for each kind: content bytes for a file, target length for a
  // link ("abcd" is 4) and number of children for a directory.
  EXPECT_EQ(std::tie(f->size, f->mode, f->kind), std::tuple(5u, 0600, InodeKind::File));
  EXPECT_EQ(std::tie(l->size, l->mode, l->kind), std::tuple(4u, 0777, InodeKind::Symlink));
  EXPECT_EQ(std::tie(d->size, d->mode, d->kind), std::tuple(2u, 0750, InodeKind::Directory));
  EXPECT_EQ(root->read_dir().size(), 3u);

  // Inserting under an existing name replaces the child.
  auto replacement = file("new");
  ASSERT_TRUE(root->insert_child("f", replacement));
  EXPECT_EQ(root->lookup_child("f")->node, replacement);
  EXPECT_EQ(root->remove_child("f"), replacement);
  EXPECT_FALSE(root->lookup_child("f"));
}

TEST_F(EphemeralStoreTest, EnsureParentsMakesMissingDirectoriesAndReturnsLastNode) {
  // The last component is created as a directory too, not only the ones before it.
  auto leaf = store_->ensure_parents("o", "r", "a/b/c");
  ASSERT_TRUE(leaf);
  EXPECT_EQ(store_->lookup_path("o", "r", "a/b/c"), *leaf);
  EXPECT_EQ((*leaf)->attr().mode, 0755);
  auto again = store_->ensure_parents("o", "r", "/a//b/c/");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *leaf);
  auto root = store_->ensure_parents("o", "r", "");
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, store_->repo_root("o", "r"));
}

// A walk through a file must fail rather than hand back a directory no path reaches.
TEST_F(EphemeralStoreTest, EnsureParentsThroughFileFailsAndLogsError) {
  log::CaptureSink sink;
  auto a = file("data");
  ASSERT_TRUE(store_->repo_root("o", "r")->insert_child("a", a));
  // A file as the last component is returned as it is; only a step below it fails.
  auto self = store_->ensure_parents("o", "r", "a");
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, a);
  auto through = store_->ensure_parents("o", "r", "a/b");
  ASSERT_FALSE(through);
  EXPECT_TRUE(through.error().is_wrong_node_kind());
  auto events = sink.with_message("failed to add ephemeral parent dir");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Error);
  EXPECT_EQ(events[0].target, "tulvfs_core::tulv_ll");
  // The log field carries the debug form of the error and not its display text.
  EXPECT_EQ(events[0].field_text("e"), "WrongNodeKind");
  EXPECT_EQ(a->read_all(), bytes("data"));
}

// Concurrent walks that make the same directory must share it, so no child is lost.
TEST_F(EphemeralStoreTest, ConcurrentEnsureParentsShareOneDirectory) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    // A new repo in each round, so the directories are missing again and the race to create them
    // is repeated.
    std::string repo = "r" + std::to_string(round);
    std::barrier sync(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Releases all threads together, so that their walks overlap as much as possible.
        sync.arrive_and_wait();
        auto dir = store_->ensure_parents("o", repo, "shared/deeper");
        ASSERT_TRUE(dir);
        ASSERT_TRUE((*dir)->insert_child("f" + std::to_string(i), EphemeralNode::new_dir(0755)));
      });
    }
    for (auto& t : threads) t.join();
    auto deeper = store_->lookup_path("o", repo, "shared/deeper");
    ASSERT_TRUE(deeper);
    // Had two threads each made their own "shared" or "deeper", the children put into the losing
    // one would be missing from this count.
    EXPECT_EQ(deeper->read_dir().size(), static_cast<std::size_t>(kThreads)) << "round " << round;
  }
}

TEST_F(EphemeralStoreTest, ConcurrentWritersAndReadersOfOneFileStayConsistent) {
  auto f = file("");
  constexpr int kWriters = 4;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::vector<std::uint8_t> block(64, static_cast<std::uint8_t>('a' + w));
      // Each writer owns its own 64 bytes: writer 2 covers 128 to 191. The ranges do not overlap,
      // so the final content is the same for any interleaving.
      for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(f->write_at(heap(), w * 64, block));
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto all = f->read_all();
      ASSERT_TRUE(all);
      // The file grows while it is read, so only the upper bound of 256 bytes is certain at this
      // point.
      ASSERT_LE(all->size(), 64u * kWriters);
      (void)f->attr();
    }
  });
  for (auto& t : threads) t.join();
  auto all = *f->read_all();
  ASSERT_EQ(all.size(), 64u * kWriters);
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < 64; ++i) EXPECT_EQ(all[w * 64 + i], 'a' + w);
  }
}

// An inode may hold a node after the store and its heap have ended: reads and writes within the
// node's capacity keep working on its still-mapped bytes, growth fails with an error, and the
// last release unmaps them.
TEST_F(EphemeralStoreTest, NodesOutlivingTheStoreStayUsable) {
  auto f = file("abcdefgh");
  auto link = EphemeralNode::new_symlink(heap(), bytes("target"));
  ASSERT_TRUE(link);
  ASSERT_TRUE(store_->repo_root("o", "r")->insert_child("f", f));
  // Ends the store, its heap and the repo root; f and link are now held only by this test.
  store_.reset();

  EXPECT_EQ(f->read_all(), bytes("abcdefgh"));
  EXPECT_EQ(f->read_at(2, 3), bytes("cde"));
  EXPECT_EQ((*link)->read_link(), bytes("target"));
  TestDir other_dir;
  // The calls below need a heap argument, and the original one is gone. Writes that fit into the
  // node's capacity must work whatever heap is passed.
  auto other = EphemeralStore::open(other_dir / "heap_chunks", 1 << 20);
  ASSERT_TRUE(other);
  auto written = f->write_at((*other)->heap(), 1, bytes("XY"));
  ASSERT_TRUE(written) << written.error().to_string();
  ASSERT_TRUE(f->truncate((*other)->heap(), 4));
  // "XY" at offset 1 turns the content into "aXYdefgh", and the truncation keeps the first 4
  // bytes.
  EXPECT_EQ(f->read_all(), bytes("aXYd"));
  // 4096 bytes do not fit into the space of an 8-byte file, so this write has to grow and fails,
  // leaving the old content in place.
  auto grown = f->write_at((*other)->heap(), 0, std::vector<std::uint8_t>(4096, 1));
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().to_string(), "mmap heap OOM after grow");
  EXPECT_EQ(f->read_all(), bytes("aXYd"));
  // Still a single chunk: the failed growth did not enlarge the heap that was passed in.
  EXPECT_EQ((*other)->heap().chunk_count(), 1u);
  f.reset();
  link->reset();
}

}  // namespace
}  // namespace tulv::storage
