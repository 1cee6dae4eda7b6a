#pragma once

// A `TulvLL` over the test service with a counting kernel-cache hook, for tests of what changes
// the repository's local view as a whole: stale writes, resets, other writers.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "inode/tulv_ll.h"
#include "ll_fixture.h"

namespace tulv::inode::testing {

// Counts what the path layer's hook is told.
class CountingInvalidator : public KernelCacheInvalidator {
 public:
  void invalidate_entry(std::uint64_t parent, std::string_view name) override {
    std::lock_guard lock(mu_);
    entries_.emplace_back(parent, std::string(name));
  }
  void invalidate_inode(std::uint64_t ino) override {
    std::lock_guard lock(mu_);
    inodes_.push_back(ino);
  }
  std::vector<std::pair<Ino, std::string>> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::vector<Ino> inodes() const {
    std::lock_guard lock(mu_);
    return inodes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<Ino, std::string>> entries_;  // guarded by mu_
  std::vector<Ino> inodes_;                           // guarded by mu_
};

class ViewFixture : public LlFixture {
 protected:
  void SetUp() override {
    LlFixture::SetUp();
    RuntimeOptions runtime;
    runtime.invalidator = invalidator_;
    ll_ = build(options(), runtime);
    ASSERT_TRUE(ll_);
    root_ = ll_->root();
  }

  // acme/site/<names...>, its directories pinned as the path layer pins them.
  InodeRef ref(const std::vector<std::string>& names) {
    return site_ref(*ll_, root_, names, pinned_);
  }

  std::string read_all(const InodeRef& file) {
    auto h = ll_->open(file, storage::OpenFlags());
    EXPECT_TRUE(h.has_value()) << h.error().to_string();
    if (!h) return {};
    auto got = ll_->read(*h, 0, 1 << 20);
    EXPECT_TRUE(got.has_value()) << got.error().to_string();
    return got ? std::string(got->begin(), got->end()) : std::string();
  }

  // Replaces README.md's content and flushes it.
  std::expected<void, storage::FsError> write_readme(const InodeRef& readme,
                                                     std::string_view text) {
    EXPECT_TRUE(ll_->truncate(readme, 0).has_value());
    EXPECT_TRUE(ll_->write(readme.ino(), 0, bytes(text)).has_value());
    return ll_->flush_file(readme.ino());
  }

  // The change this instance writes to, as the service's model names it.
  test_server::ChangeKey our_change() {
    auto current = ll_->data()->current_change("acme", "site");
    EXPECT_TRUE(current.has_value());
    return current ? current->change_id.bytes() : test_server::ChangeKey{};
  }

  // Another writer's file operation on our change, with its snapshot when `snapshot`.
  void other_writer(bool snapshot) {
    const test_server::ChangeKey change = our_change();
    auto applied = repo_->apply_ops(
        change, std::nullopt,
        {test_server::CreateFile{"other.txt", {"from elsewhere\n", std::nullopt}}});
    ASSERT_TRUE(applied.has_value());
    if (snapshot) {
      ASSERT_TRUE(repo_->snapshot(change, std::nullopt, std::nullopt).has_value());
    }
  }

  std::shared_ptr<CountingInvalidator> invalidator_ = std::make_shared<CountingInvalidator>();
  std::vector<InodeRef> pinned_;
  std::shared_ptr<TulvLL> ll_;
  InodeRef root_;
};

}  // namespace tulv::inode::testing
