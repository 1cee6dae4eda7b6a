#pragma once

// A `TulvLL` over acme/site with helpers that walk it the way the path layer does (directories
// pinned), list directories, count the file operations the service received, and read the
// files of the change this instance writes to.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "../ll_fixture.h"
#include "inode/tulv_ll.h"

namespace tulv::inode::testing {

class NsFixture : public LlFixture {
 protected:
  void SetUp() override {
    LlFixture::SetUp();
    start(options());
  }

  void start(data::CoreOptions o) {
    pinned_.clear();
    root_ = InodeRef();
    ll_ = build(std::move(o));
    ASSERT_TRUE(ll_);
    root_ = ll_->root();
  }

  // acme/site/<path> ("" for the repository root), every directory on the way pinned.
  InodeRef ref(std::string_view path) {
    std::vector<std::string> names{"acme", "site"};
    for (std::size_t at = 0; at < path.size();) {
      const std::size_t cut = std::min(path.find('/', at), path.size());
      names.emplace_back(path.substr(at, cut - at));
      at = cut + 1;
    }
    auto chain = walk(*ll_, root_, names);
    if (chain.empty() || chain.back().ref.empty()) return InodeRef();
    InodeRef last = chain.back().ref.clone();
    for (auto& link : chain) pinned_.push_back(std::move(link.ref));
    return last;
  }

  // The names `lookup` finds in the directory's listing.
  std::set<std::string> names(const InodeRef& dir) {
    auto h = ll_->opendir(dir);
    EXPECT_TRUE(h.has_value()) << h.error().to_string();
    std::set<std::string> out;
    if (h) {
      for (const auto& e : ll_->readdir(*h)) out.insert(e.name);
    }
    return out;
  }

  bool found(const InodeRef& dir, std::string_view name) {
    return ll_->lookup(dir, name).has_value();
  }

  // The file operations of every ApplyOps call so far, in order, as "kind path[ -> to]".
  std::vector<std::string> file_ops() {
    std::vector<std::string> out;
    for (const auto& call : server_->controls().calls("ApplyOps")) {
      const auto* request = call.request<vcs::ApplyOpsRequest>();
      if (request == nullptr) continue;
      for (const auto& op : request->ops()) {
        if (op.has_create_file()) out.push_back("create " + op.create_file().path());
        if (op.has_modify_file()) out.push_back("modify " + op.modify_file().path());
        if (op.has_delete_path()) {
          out.push_back(fmt::format("delete{} {}", op.delete_path().recursive() ? " -r" : "",
                                    op.delete_path().path()));
        }
        if (op.has_move_path()) {
          out.push_back("move " + op.move_path().from_path() + " -> " + op.move_path().to_path());
        }
        if (op.has_set_symlink()) {
          out.push_back("symlink " + op.set_symlink().path() + " " + op.set_symlink().target());
        }
        if (op.has_set_mode()) out.push_back("mode " + op.set_mode().path());
      }
    }
    return out;
  }

  // Path to content of every file of the change this instance writes to.
  std::map<std::string, std::string> service_files() {
    auto target = ll_->data()->write_target("acme", "site");
    EXPECT_TRUE(target.has_value());
    if (!target) return {};
    auto files = repo_->working_files(target->change_id.bytes());
    EXPECT_TRUE(files.has_value());
    return files ? *files : std::map<std::string, std::string>{};
  }

  std::string read_all(const InodeRef& file) {
    auto h = ll_->open(file, storage::OpenFlags{});
    EXPECT_TRUE(h.has_value()) << h.error().to_string();
    if (!h) return {};
    auto got = ll_->read(*h, 0, 1 << 24);
    EXPECT_TRUE(got.has_value()) << got.error().to_string();
    return got ? std::string(got->begin(), got->end()) : std::string();
  }

  // Creates a file with `content` in `dir`, unflushed; its entry reference.
  InodeRef make_file(const InodeRef& dir, std::string_view name, std::string_view content) {
    auto made = ll_->create(dir.ino(), name, 0644);
    EXPECT_TRUE(made.has_value()) << name << ": " << made.error().to_string();
    if (!made) return InodeRef();
    if (!content.empty()) {
      auto n = ll_->write(made->entry.ino(), 0, bytes(content));
      EXPECT_TRUE(n.has_value()) << n.error().to_string();
    }
    return std::move(made->entry);
  }

  std::vector<InodeRef> pinned_;
  std::shared_ptr<TulvLL> ll_;
  InodeRef root_;
};

}  // namespace tulv::inode::testing
