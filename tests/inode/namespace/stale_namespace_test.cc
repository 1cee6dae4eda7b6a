#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "ns_fixture.h"

namespace tulv::inode {
namespace {

class StaleNamespaceTest : public testing::NsFixture {
 protected:
  // Another writer's file operation on the change this instance writes to, not snapshotted.
  void other_writer(const std::string& path) {
    auto target = ll_->data()->write_target("acme", "site");
    ASSERT_TRUE(target.has_value());
    auto applied = repo_->apply_ops(target->change_id.bytes(), std::nullopt,
                                    {test_server::CreateFile{path, {"elsewhere\n", std::nullopt}}});
    ASSERT_TRUE(applied.has_value());
  }
};

TEST_F(StaleNamespaceTest, AStaleAnswerGivesStaleWriteAfterOneRefreshAndChangesNothingHere) {
  InodeRef site = ref("");
  // The first write forks this instance's change.
  ASSERT_TRUE(ll_->symlink(site, "warm", "x").has_value());
  ASSERT_TRUE(found(site, "README.md"));

  struct Case {
    std::string what;
    std::function<std::expected<void, FsError>()> op;
    std::function<void()> unchanged;
  };
  const Case kCases[] = {
      {"unlink", [&] { return ll_->unlink(site, "README.md"); },
       // With no watcher following the change, the refresh resets the whole view (its numbers
       // included), so the file is checked by its name.
       [&] { EXPECT_TRUE(found(site, "README.md")); }},
      {"rename", [&] { return ll_->rename(site, "README.md", site, "READ.md"); },
       [&] {
         EXPECT_TRUE(found(site, "README.md"));
         EXPECT_FALSE(found(site, "READ.md"));
       }},
      {"symlink",
       [&]() -> std::expected<void, FsError> {
         auto made = ll_->symlink(site, "l", "a/b");
         if (!made) return std::unexpected(std::move(made.error()));
         return {};
       },
       [&] { EXPECT_FALSE(found(site, "l")); }},
  };
  int n = 0;
  for (const Case& c : kCases) {
    other_writer(fmt::format("other{}.txt", n++));
    const auto reads = calls("GetChange");
    auto failed = c.op();
    ASSERT_FALSE(failed.has_value()) << c.what;
    EXPECT_TRUE(failed.error().is<FsError::StaleWrite>())
        << c.what << ": " << failed.error().debug_string();
    EXPECT_EQ(calls("GetChange"), reads + 1) << c.what;
    c.unchanged();
  }
  // The refreshed state lets the next write through.
  ASSERT_TRUE(ll_->unlink(site, "README.md").has_value());
  EXPECT_FALSE(service_files().contains("README.md"));
}

}  // namespace
}  // namespace tulv::inode
