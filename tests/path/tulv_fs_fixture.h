/*
 * Lets tests run `TulvFs` over working inode operations and step in between them. `make_fs` builds
 * the pin set, the inode layer that reports invalidations to it, and the path layer on top; a test
 * may slip `ObservedOps` in between. Its callbacks run on the thread that made the call, so a test
 * can inspect state or hold the call up there.
 */
#pragma once

// The path layer over a real `TulvLL` and the in-memory test service: a fixture that builds it,
// and a wrapper of the inode operations that tells the test which ones ran.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../inode/ll_fixture.h"
#include "path/tulv_fs.h"

namespace tulv::path::testing {

// Passes every call to the file system's own operations, then tells `after` which one ran;
// `before`, when set, hears of each lookup and mkdir (with the parent's number) before it runs.
class ObservedOps final : public InodeOps {
 public:
  // `after` must hold a function, since it is called without a check; only `before` may be empty.
  ObservedOps(std::shared_ptr<inode::TulvLL> ll, std::function<void(std::string_view, Ino)> after,
              std::function<void(std::string_view, Ino)> before = nullptr)
      : inner_(std::move(ll)), after_(std::move(after)), before_(std::move(before)) {}

  // Operations that are plain forwards, such as this one, `read` or `rename`, reach neither
  // callback.
  InodeRef root() override { return inner_.root(); }
  std::expected<InodeAttr, FsError> getattr(Ino ino) override { return inner_.getattr(ino); }
  std::expected<inode::LookupReply, FsError> lookup(const InodeRef& p,
                                                    std::string_view n) override {
    // The caller already holds `p` at this point, so a test can reset the repository here and
    // detach that directory just before it is used.
    if (before_) before_("lookup", p.ino());
    return inner_.lookup(p, n);
  }
  std::expected<std::string, FsError> readlink(const InodeRef& l) override {
    return inner_.readlink(l);
  }
  std::expected<inode::FileHandle, FsError> open(const InodeRef& i, storage::OpenFlags f) override {
    return inner_.open(i, f);
  }
  std::expected<std::vector<std::uint8_t>, FsError> read(const inode::FileHandle& h,
                                                         std::uint64_t o,
                                                         std::uint32_t s) override {
    return inner_.read(h, o, s);
  }
  std::expected<std::uint32_t, FsError> write(Ino ino, std::uint64_t o,
                                              std::span<const std::uint8_t> d) override {
    auto r = inner_.write(ino, o, d);
    // Reported even when the write failed. The caller gets `r` only after the callback returns, so
    // a test can look at the buffer between two steps of one `TulvFs` call.
    after_("write", ino);
    return r;
  }
  std::expected<inode::CreateReply, FsError> create(Ino p, std::string_view n,
                                                    std::uint32_t m) override {
    auto r = inner_.create(p, n, m);
    // Reported on success only, because the new inode's number comes from the reply.
    if (r) after_("create", r->attr.ino);
    return r;
  }
  std::expected<InodeAttr, FsError> setattr(const InodeRef& i, std::optional<std::uint64_t> s,
                                            std::optional<std::uint32_t> m,
                                            std::optional<inode::WallTime> a,
                                            std::optional<inode::WallTime> t) override {
    auto r = inner_.setattr(i, s, m, a, t);
    after_("setattr", i.ino());
    return r;
  }
  std::expected<void, FsError> replace(const InodeRef& i,
                                       std::span<const std::uint8_t> d) override {
    auto r = inner_.replace(i, d);
    after_("replace", i.ino());
    return r;
  }
  std::expected<void, FsError> flush_file(Ino ino) override {
    auto r = inner_.flush_file(ino);
    after_("flush", ino);
    return r;
  }
  std::expected<inode::LookupReply, FsError> mkdir(const InodeRef& p, std::string_view n,
                                                   std::uint32_t m) override {
    if (before_) before_("mkdir", p.ino());
    auto r = inner_.mkdir(p, n, m);
    if (r) after_("mkdir", r->ref.ino());
    return r;
  }
  std::expected<inode::DirHandle, FsError> opendir(const InodeRef& d) override {
    return inner_.opendir(d);
  }
  std::vector<inode::ReaddirEntry> readdir(const inode::DirHandle& h) override {
    return inner_.readdir(h);
  }
  std::expected<inode::LookupReply, FsError> symlink(const InodeRef& p, std::string_view n,
                                                     std::string_view t) override {
    return inner_.symlink(p, n, t);
  }
  std::expected<void, FsError> unlink(const InodeRef& p, std::string_view n) override {
    auto r = inner_.unlink(p, n);
    // Passes the number of the parent directory, not of the entry removed.
    if (r) after_("unlink", p.ino());
    return r;
  }
  std::expected<void, FsError> rmdir(const InodeRef& p, std::string_view n) override {
    auto r = inner_.rmdir(p, n);
    if (r) after_("rmdir", p.ino());
    return r;
  }
  std::expected<void, FsError> rename(const InodeRef& op, std::string_view on, const InodeRef& np,
                                      std::string_view nn) override {
    return inner_.rename(op, on, np, nn);
  }
  Ino child_ino(Ino p, std::string_view n) override { return inner_.child_ino(p, n); }
  bool is_repo_interior(Ino ino) override { return inner_.is_repo_interior(ino); }

 private:
  LlInodeOps inner_;
  std::function<void(std::string_view, Ino)> after_;
  std::function<void(std::string_view, Ino)> before_;
};

class TulvFsTest : public inode::testing::LlFixture {
 protected:
  // A path layer whose inode operations `wrap` may observe.
  std::shared_ptr<TulvFs> make_fs(
      std::function<std::shared_ptr<InodeOps>(std::shared_ptr<inode::TulvLL>)> wrap = nullptr) {
    // One set shared by the hook and the `TulvFs`: walks add to it, and an inode invalidation from
    // the layer below removes from it. The hook has to be in the options before `build` uses them.
    auto pinned = std::make_shared<PinnedDirs>();
    inode::RuntimeOptions runtime;
    runtime.invalidator = std::make_shared<PinHook>(pinned);
    auto ll = build(options(), runtime);
    if (!ll) return nullptr;
    // `wrap` runs before the `TulvFs` exists, so a callback that needs the path layer has to
    // capture the caller's variable by reference and use it only after `make_fs` returns.
    std::shared_ptr<InodeOps> ops = wrap ? wrap(ll) : std::make_shared<LlInodeOps>(ll);
    return std::make_shared<TulvFs>(ll, pinned, std::move(ops));
  }

  std::string read(TulvFs& fs, std::string_view path) {
    auto got = fs.read_file(path);
    // A failure is recorded without ending the test, and the empty string returned then looks the
    // same as an empty file.
    EXPECT_TRUE(got.has_value()) << path << ": " << got.error().to_string();
    return got ? *got : std::string();
  }

  // Gives 0 when the table has no record of `ino`, the same as for a record whose count is 0.
  std::uint64_t refcount(inode::TulvLL& ll, Ino ino) {
    return ll.table()
        .itable()
        .with(ino, [](const inode::InodeRecord& r) { return r.refcount; })
        .value_or(0);
  }
};

}  // namespace tulv::path::testing
