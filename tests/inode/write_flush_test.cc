#include <gtest/gtest.h>

#include "inode/tulv_ll.h"
#include "ll_fixture.h"

namespace tulv::inode {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class WriteFlushTest : public testing::LlFixture {
 protected:
  void SetUp() override {
    LlFixture::SetUp();
    ll_ = build();
    ASSERT_TRUE(ll_);
    root_ = ll_->root();
  }

  // acme/site/<names...>, its directories pinned as the path layer pins them.
  InodeRef ref(const std::vector<std::string>& names) {
    std::vector<std::string> all{"acme", "site"};
    all.insert(all.end(), names.begin(), names.end());
    auto chain = walk(*ll_, root_, all);
    InodeRef last = chain.back().ref.clone();
    for (auto& link : chain) pinned_.push_back(std::move(link.ref));
    return last;
  }

  // The id the service's listing of the directory now gives `name`; none when it lists none.
  std::optional<client::Oid> listed_oid(Ino dir, std::string_view name) {
    auto record = ll_->table().get(dir);
    if (!record || !record->backing.vcs_entry() || !record->backing.vcs_entry()->tree()) {
      return std::nullopt;
    }
    auto listing = ll_->data()->list_tree("acme", "site", record->backing.vcs_entry()->tree()->oid);
    if (!listing) return std::nullopt;
    for (const auto& e : *listing) {
      if (e.name == name) return e.oid;
    }
    return std::nullopt;
  }

  const vcs::ApplyOpsRequest* last_ops() {
    return server_->controls().calls("ApplyOps").back().request<vcs::ApplyOpsRequest>();
  }

  std::vector<InodeRef> pinned_;
  std::shared_ptr<TulvLL> ll_;
  InodeRef root_;
};

TEST_F(WriteFlushTest, FlushOfAServiceFileModifiesItUnderGitsBlobIdAndForksOnce) {
  InodeRef main_cc = ref({"src", "main.cc"});
  const Ino src = pinned_[2].ino();
  struct Case {
    std::string content;
    std::string git_id;
  };
  const Case kCases[] = {{"", "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"},
                         {"hello\n", "ce013625030ba8dba906f756967f9e9ca394464a"}};
  for (const Case& c : kCases) {
    ASSERT_TRUE(ll_->file_wal()->truncate(main_cc.ino(), 0).has_value());
    ASSERT_TRUE(ll_->file_wal()->write(main_cc.ino(), 0, bytes(c.content)).has_value());
    const auto ops = calls("ApplyOps");
    auto flushed = ll_->flush_file(main_cc.ino());
    ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
    ASSERT_EQ(calls("ApplyOps"), ops + 1) << c.git_id;
    const auto* request = last_ops();
    ASSERT_NE(request, nullptr);
    ASSERT_EQ(request->ops_size(), 1);
    ASSERT_TRUE(request->ops(0).has_modify_file());
    EXPECT_EQ(request->ops(0).modify_file().path(), "src/main.cc");

    auto backing = ll_->table().get(main_cc.ino())->backing;
    ASSERT_TRUE(backing.vcs_entry() && backing.vcs_entry()->blob());
    EXPECT_EQ(backing.vcs_entry()->blob()->oid.to_hex(), c.git_id);
    EXPECT_EQ(listed_oid(src, "main.cc"), backing.vcs_entry()->blob()->oid) << c.git_id;
    EXPECT_FALSE(ll_->file_wal()->entry_state(main_cc.ino())->dirty);
  }
  EXPECT_EQ(calls("CreateChange"), 1u);
  // A clean entry sends nothing.
  const auto ops = calls("ApplyOps");
  ASSERT_TRUE(ll_->flush_file(main_cc.ino()).has_value());
  EXPECT_EQ(calls("ApplyOps"), ops);
}

}  // namespace
}  // namespace tulv::inode
