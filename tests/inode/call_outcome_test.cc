// A call's outcome is exact: an operation the service took resolves whatever fails after it, and
// a refused or removed write never lands later. Each case drives the inode layer over the test
// service with its park and fail controls and checks what the service's change holds.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "inode/tulv_ll.h"
#include "view_fixture.h"

namespace tulv::inode {
namespace {

using testing::bytes;
using namespace std::chrono_literals;

class CallOutcomeTest : public testing::ViewFixture {
 protected:
  // The change's files at the service: path -> content; none when the change is not there.
  std::map<std::string, std::string> served() {
    auto files = repo_->working_files(our_change());
    EXPECT_TRUE(files.has_value());
    return files ? std::map<std::string, std::string>(files->begin(), files->end())
                 : std::map<std::string, std::string>{};
  }

  // Makes `name` at the repository root with `text`, sent.
  InodeRef made(const std::string& name, std::string_view text) {
    auto created = ll_->create(ref({}).ino(), name, 0644);
    EXPECT_TRUE(created.has_value()) << created.error().to_string();
    if (!created) return {};
    EXPECT_TRUE(ll_->write(created->entry.ino(), 0, bytes(text)).has_value());
    EXPECT_TRUE(ll_->flush_file(created->entry.ino()).has_value());
    return std::move(created->entry);
  }
};

// A write that still holds a file unlink removed, or rename replaced, is refused and leaves
// nothing buffered: the deleted path is never written again, and the moved file never
// overwritten with the old file's content.
TEST_F(CallOutcomeTest, AWriteHoldingARemovedOrReplacedFileIsRefusedAndNeverSent) {
  struct Case {
    const char* name;
    bool rename;
  };
  for (const Case c : {Case{"unlink", false}, Case{"rename over it", true}}) {
    SCOPED_TRACE(c.name);
    const std::string victim = c.rename ? "b.txt" : "gone.txt";
    InodeRef held = made(victim, "old\n");
    ASSERT_NE(held.ino(), 0u);
    if (c.rename) made("a.txt", "moved\n");
    InodeRef site = ref({});
    auto removed = c.rename ? ll_->rename(site, "a.txt", site, victim) : ll_->unlink(site, victim);
    ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
    const auto ops = calls("ApplyOps");

    auto late = ll_->write(held.ino(), 4, bytes("late\n"));
    ASSERT_FALSE(late.has_value());
    EXPECT_TRUE(late.error().is<storage::FsError::Stale>()) << late.error().debug_string();
    EXPECT_FALSE(ll_->file_wal()->entry_state(held.ino()));
    EXPECT_FALSE(ll_->replace(held, bytes("replaced\n")).has_value());
    EXPECT_FALSE(ll_->file_wal()->entry_state(held.ino()));
    (void)ll_->flush_file(held.ino());
    EXPECT_EQ(calls("ApplyOps"), ops);

    auto files = served();
    if (c.rename) {
      EXPECT_EQ(files[victim], "moved\n");
    } else {
      EXPECT_FALSE(files.contains(victim));
    }
  }
}

// The service took the operation; a refused snapshot after it must not turn the call into a
// failure. The next call's repair takes the owed snapshot and brings the view to the service.
TEST_F(CallOutcomeTest, ARefusedSnapshotAfterTheOperationResolvesAndTheRepairHealsTheView) {
  InodeRef readme = ref({"README.md"});
  ASSERT_TRUE(write_readme(readme, "mine\n").has_value());
  InodeRef site = ref({});

  server_->controls().fail_next("SnapshotChange", 1, grpc::StatusCode::FAILED_PRECONDITION, "no");
  auto removed = ll_->unlink(site, "README.md");
  ASSERT_TRUE(removed.has_value()) << removed.error().debug_string();
  EXPECT_FALSE(served().contains("README.md"));

  server_->controls().fail_next("SnapshotChange", 1, grpc::StatusCode::FAILED_PRECONDITION, "no");
  InodeRef fresh = made("fresh.txt", "new\n");
  EXPECT_EQ(served()["fresh.txt"], "new\n");

  const auto snapshots = calls("SnapshotChange");
  ASSERT_TRUE(ll_->repair_owed_view("acme", "site").has_value());
  EXPECT_EQ(calls("SnapshotChange"), snapshots + 1);
  // Owed no more: the next call makes no service call for it.
  ASSERT_TRUE(ll_->repair_owed_view("acme", "site").has_value());
  EXPECT_EQ(calls("SnapshotChange"), snapshots + 1);

  InodeRef site_again = ref({});
  EXPECT_TRUE(ll_->lookup(site_again, "README.md").error().is<storage::FsError::PathNotFound>());
  auto found = ll_->lookup(site_again, "fresh.txt");
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  EXPECT_EQ(found->attr.size, 4u);
  EXPECT_EQ(read_all(found->ref), "new\n");
}

// A new file's tree ids cannot be read after its create took effect: the write resolves, its
// placeholder goes all the same (it would read as an empty file), and the repair lists the file
// from the service.
TEST_F(CallOutcomeTest, ARefusedTreeListingAfterACreateResolvesAndLeavesNoEmptyPlaceholder) {
  auto created = ll_->create(ref({"src"}).ino(), "n.txt", 0644);
  ASSERT_TRUE(created.has_value());
  const Ino ino = created->entry.ino();
  ASSERT_TRUE(ll_->write(ino, 0, bytes("new\n")).has_value());
  server_->controls().fail_next("ListTree", 1, grpc::StatusCode::FAILED_PRECONDITION, "no");
  ASSERT_TRUE(ll_->flush_file(ino).has_value());
  EXPECT_EQ(served()["src/n.txt"], "new\n");
  EXPECT_FALSE(ll_->table().pending_content().get(ino));

  ASSERT_TRUE(ll_->repair_owed_view("acme", "site").has_value());
  auto found = ll_->lookup(ref({"src"}), "n.txt");
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  EXPECT_EQ(found->attr.size, 4u);
  EXPECT_EQ(read_all(found->ref), "new\n");
  // Appended from there, the service ends with both lines.
  ASSERT_TRUE(ll_->write(found->ref.ino(), 4, bytes("more\n")).has_value());
  ASSERT_TRUE(ll_->flush_file(found->ref.ino()).has_value());
  EXPECT_EQ(served()["src/n.txt"], "new\nmore\n");
}

// A reset that overtakes a flush's upload removes its entry while the content is on its way:
// the flush carried every write made before it, so it succeeds.
TEST_F(CallOutcomeTest, AFlushWhoseUploadAResetOvertookSucceeds) {
  InodeRef readme = ref({"README.md"});
  ASSERT_TRUE(ll_->write(readme.ino(), 6, bytes("line\n")).has_value());
  // Read before the upload holds the repository's write state.
  auto root = ll_->data()->resolve_numbered_root("acme", "site");
  ASSERT_TRUE(root.has_value());
  server_->controls().park_next("SnapshotChange", 1);
  std::expected<void, storage::FsError> flushed;
  std::thread flushing([&] { flushed = ll_->flush_file(readme.ino()); });
  ASSERT_TRUE(server_->controls().wait_parked("SnapshotChange", 1, 10s));
  ASSERT_TRUE(
      ll_->reset_repo_state_to_tree("acme", "site", root->tree, ResetKind::SameChange).has_value());
  server_->controls().release("SnapshotChange");
  flushing.join();
  ASSERT_TRUE(flushed.has_value()) << flushed.error().debug_string();
  EXPECT_EQ(served()["README.md"], "hello\nline\n");
}

// In an outage of ApplyOps a foreground write waits between its tries without the repository's
// write handle, so other calls and the watchers' resets are not held back behind it; each try
// takes the handle again, and the write still lands once, whole.
TEST_F(CallOutcomeTest, AWriteRetriedInAnOutageLeavesTheWriteHandleBetweenItsTries) {
  struct Case {
    const char* name;
    bool removal;
  };
  for (const Case c : {Case{"content", false}, Case{"removal", true}}) {
    SCOPED_TRACE(c.name);
    InodeRef file = made(std::string(c.name) + ".txt", "base\n");
    ASSERT_NE(file.ino(), 0u);
    const std::string text = "base\n" + std::string(64 * 1024, 'x') + "\n";
    if (!c.removal) {
      ASSERT_TRUE(ll_->write(file.ino(), 0, bytes(text)).has_value());
    }
    const auto ops = calls("ApplyOps");
    server_->controls().fail_next("ApplyOps", 3, grpc::StatusCode::UNAVAILABLE, "down");
    InodeRef site = ref({});
    std::expected<void, storage::FsError> written;
    std::thread writing([&] {
      written =
          c.removal ? ll_->unlink(site, std::string(c.name) + ".txt") : ll_->flush_file(file.ino());
    });
    while (calls("ApplyOps") == ops) std::this_thread::sleep_for(1ms);
    {
      // Taken while the write still has tries to make: no try runs while it is held here.
      auto handle = ll_->data()->writeable("acme", "site");
      ASSERT_TRUE(handle.has_value());
      const auto held = calls("ApplyOps");
      EXPECT_LT(held, ops + 4) << "the handle was free only once the write had made its tries";
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(calls("ApplyOps"), held);
    }
    writing.join();
    ASSERT_TRUE(written.has_value()) << written.error().debug_string();
    EXPECT_EQ(calls("ApplyOps"), ops + 4);
    auto files = served();
    if (c.removal) {
      EXPECT_FALSE(files.contains(std::string(c.name) + ".txt"));
    } else {
      EXPECT_EQ(files[std::string(c.name) + ".txt"], text);
    }
  }
}

}  // namespace
}  // namespace tulv::inode
