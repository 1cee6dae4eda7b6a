#pragma once

// `InodeOps`: the inode operations the path layer drives, as one interface. In the running
// system `LlInodeOps` passes each call to `TulvLL` unchanged; tests put an in-memory tree or a
// recording wrapper in its place to watch the order and size of the calls a path operation
// makes. Each operation has the meaning, the errors and the blocking behaviour of the `TulvLL`
// member of the same name.
//
// Thread-safety: implementations are called from any number of threads at once.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inode/tulv_ll.h"

namespace tulv::path {

using inode::FsError;
using inode::Ino;
using inode::InodeAttr;
using inode::InodeRef;

// A new operation given a default body here must also be overridden in `LlInodeOps`, or the
// running system silently uses the default; a pure one makes the compiler point out each
// implementation that lacks it.
class InodeOps {
 public:
  // Virtual, so that deleting an implementation through an `InodeOps` pointer runs its own
  // destructor; for `LlInodeOps` that gives up its share of the `TulvLL`.
  virtual ~InodeOps() = default;

  // Has no way to report an error, so an implementation must have its root ready before the first
  // call.
  virtual InodeRef root() = 0;
  virtual std::expected<InodeAttr, FsError> getattr(Ino ino) = 0;
  // `name` is a view of the caller's text, so an implementation that keeps it past the call must
  // copy it.
  virtual std::expected<inode::LookupReply, FsError> lookup(const InodeRef& parent,
                                                            std::string_view name) = 0;
  virtual std::expected<std::string, FsError> readlink(const InodeRef& link) = 0;

  virtual std::expected<inode::FileHandle, FsError> open(const InodeRef& inode,
                                                         storage::OpenFlags flags) = 0;
  // `offset` has 64 bits but `size` only 32, so one call asks for at most 4294967295 bytes and a
  // larger file takes several.
  virtual std::expected<std::vector<std::uint8_t>, FsError> read(const inode::FileHandle& handle,
                                                                 std::uint64_t offset,
                                                                 std::uint32_t size) = 0;
  // The stored blob a whole-file read may copy at once; stand-ins hold none and are read by
  // pieces.
  virtual std::expected<std::optional<data::BlobContent>, FsError> stored_content(
      const inode::FileHandle&) {
    // Success holding nothing, which is not an error: a caller has to test the `expected` first
    // and then the `optional` before it touches a blob.
    return std::optional<data::BlobContent>{};
  }
  virtual std::expected<std::uint32_t, FsError> write(Ino ino, std::uint64_t offset,
                                                      std::span<const std::uint8_t> data) = 0;
  virtual std::expected<inode::CreateReply, FsError> create(Ino parent, std::string_view name,
                                                            std::uint32_t mode) = 0;
  // An absent value and a zero differ: `replace` below passes a size of 0 to empty the file and
  // `std::nullopt` for the mode and both times it does not set.
  virtual std::expected<InodeAttr, FsError> setattr(const InodeRef& inode,
                                                    std::optional<std::uint64_t> size,
                                                    std::optional<std::uint32_t> mode,
                                                    std::optional<inode::WallTime> atime,
                                                    std::optional<inode::WallTime> mtime) = 0;
  virtual std::expected<void, FsError> flush_file(Ino ino) = 0;
  // Makes `data` the file's whole content. Stand-ins that keep no write buffer may cut and write
  // in two steps, as here.
  virtual std::expected<void, FsError> replace(const InodeRef& inode,
                                               std::span<const std::uint8_t> data) {
    // The cut comes first so that no old tail survives. Putting 3 bytes over a 10-byte file gives
    // 3 bytes this way; the write alone would leave old bytes 3 to 9 behind them.
    auto cut = setattr(inode, 0, std::nullopt, std::nullopt, std::nullopt);
    // Stops before the write, since new bytes laid over content that was not cut would mix the
    // two.
    if (!cut) return std::unexpected(std::move(cut.error()));
    // The cut alone already gives an empty file, so a recording wrapper sees one `setattr` and no
    // `write` for empty `data`.
    if (data.empty()) return {};
    // Between the cut and this call the file is empty for anyone who looks; holding the inode's
    // `InodeWriteLocks` lock around `replace` keeps the path layer's whole-file reads out of that
    // gap.
    auto w = write(inode.ino(), 0, data);
    // The old content is gone by now and is not put back, so an error from here does not mean the
    // file is unchanged.
    if (!w) return std::unexpected(std::move(w.error()));
    return {};
  }

  virtual std::expected<inode::LookupReply, FsError> mkdir(const InodeRef& parent,
                                                           std::string_view name,
                                                           std::uint32_t mode) = 0;
  virtual std::expected<inode::DirHandle, FsError> opendir(const InodeRef& dir) = 0;
  // Returns a plain vector, so a failure to list can only be reported earlier, by the `opendir`
  // that made the handle.
  virtual std::vector<inode::ReaddirEntry> readdir(const inode::DirHandle& handle) = 0;
  // The link's own name comes before the text it points to. Both are string views, so swapped
  // arguments still compile.
  virtual std::expected<inode::LookupReply, FsError> symlink(const InodeRef& parent,
                                                             std::string_view name,
                                                             std::string_view target) = 0;
  virtual std::expected<void, FsError> unlink(const InodeRef& parent, std::string_view name) = 0;
  virtual std::expected<void, FsError> rmdir(const InodeRef& parent, std::string_view name) = 0;
  // Each name belongs to the parent just before it.
  virtual std::expected<void, FsError> rename(const InodeRef& old_parent, std::string_view old_name,
                                              const InodeRef& new_parent,
                                              std::string_view new_name) = 0;

  // The number `name` has, or will get when it is made, in `parent`.
  virtual Ino child_ino(Ino parent, std::string_view name) = 0;
  // False for the root, organisation directories and repository roots.
  virtual bool is_repo_interior(Ino ino) = 0;
};

// The inode operations of one `TulvLL`, which it keeps alive.
class LlInodeOps final : public InodeOps {
 public:
  // `ll` must not be null: the methods below dereference it without a check. It is taken by value
  // and moved, so a caller that gives up its pointer pays for no extra reference count.
  explicit LlInodeOps(std::shared_ptr<inode::TulvLL> ll) : ll_(std::move(ll)) {}

  InodeRef root() override { return ll_->root(); }
  std::expected<InodeAttr, FsError> getattr(Ino ino) override { return ll_->getattr(ino); }
  std::expected<inode::LookupReply, FsError> lookup(const InodeRef& parent,
                                                    std::string_view name) override {
    return ll_->lookup(parent, name);
  }
  std::expected<std::string, FsError> readlink(const InodeRef& link) override {
    return ll_->readlink(link);
  }
  std::expected<inode::FileHandle, FsError> open(const InodeRef& inode,
                                                 storage::OpenFlags flags) override {
    return ll_->open(inode, flags);
  }
  std::expected<std::vector<std::uint8_t>, FsError> read(const inode::FileHandle& handle,
                                                         std::uint64_t offset,
                                                         std::uint32_t size) override {
    return ll_->read(handle, offset, size);
  }
  // Without this override the base would answer "no blob" even where `TulvLL` holds one, and
  // whole-file reads would fall back to pieces.
  std::expected<std::optional<data::BlobContent>, FsError> stored_content(
      const inode::FileHandle& handle) override {
    return ll_->stored_content(handle);
  }
  std::expected<std::uint32_t, FsError> write(Ino ino, std::uint64_t offset,
                                              std::span<const std::uint8_t> data) override {
    return ll_->write(ino, offset, data);
  }
  std::expected<inode::CreateReply, FsError> create(Ino parent, std::string_view name,
                                                    std::uint32_t mode) override {
    return ll_->create(parent, name, mode);
  }
  std::expected<InodeAttr, FsError> setattr(const InodeRef& inode,
                                            std::optional<std::uint64_t> size,
                                            std::optional<std::uint32_t> mode,
                                            std::optional<inode::WallTime> atime,
                                            std::optional<inode::WallTime> mtime) override {
    // `atime` and `mtime` have the same type, so the compiler would not notice if their order
    // changed here.
    return ll_->setattr(inode, size, mode, atime, mtime);
  }
  std::expected<void, FsError> flush_file(Ino ino) override { return ll_->flush_file(ino); }
  std::expected<void, FsError> replace(const InodeRef& inode,
                                       std::span<const std::uint8_t> data) override {
    // Hands over the whole content in one call, in place of the inherited `setattr` followed by
    // `write`.
    return ll_->replace(inode, data);
  }
  std::expected<inode::LookupReply, FsError> mkdir(const InodeRef& parent, std::string_view name,
                                                   std::uint32_t mode) override {
    return ll_->mkdir(parent, name, mode);
  }
  std::expected<inode::DirHandle, FsError> opendir(const InodeRef& dir) override {
    return ll_->opendir(dir);
  }
  std::vector<inode::ReaddirEntry> readdir(const inode::DirHandle& handle) override {
    return ll_->readdir(handle);
  }
  std::expected<inode::LookupReply, FsError> symlink(const InodeRef& parent, std::string_view name,
                                                     std::string_view target) override {
    return ll_->symlink(parent, name, target);
  }
  std::expected<void, FsError> unlink(const InodeRef& parent, std::string_view name) override {
    return ll_->unlink(parent, name);
  }
  std::expected<void, FsError> rmdir(const InodeRef& parent, std::string_view name) override {
    return ll_->rmdir(parent, name);
  }
  std::expected<void, FsError> rename(const InodeRef& old_parent, std::string_view old_name,
                                      const InodeRef& new_parent,
                                      std::string_view new_name) override {
    return ll_->rename(old_parent, old_name, new_parent, new_name);
  }
  Ino child_ino(Ino parent, std::string_view name) override { return ll_->child_ino(parent, name); }
  bool is_repo_interior(Ino ino) override { return ll_->is_repo_interior(ino); }

 private:
  // Set once by the constructor and only read afterwards, so concurrent calls need no lock for the
  // pointer itself.
  std::shared_ptr<inode::TulvLL> ll_;
};

}  // namespace tulv::path
