/*
 * Keeps one map of numbered nodes, where each directory lists its entries by name and number, and
 * answers the inode calls from it. A test builds a tree by path, arms refusals or hooks, runs a
 * path call, and then inspects the tree or the log. A call that can be refused as `Stale` takes
 * the mutex, logs itself, consults the armed rule and only then touches the tree, so a refused
 * call is logged but changes nothing. Numbers belong to a parent and a name, and can be reserved
 * before the entry exists. Hooks run with the mutex released, so they can call back into the tree
 * to stage a change made by someone else in the middle of a call.
 */
#pragma once

// An in-memory stand-in for the inode layer: a tree of directories, files and links that
// records every call the path layer makes, so tests can check the order and the size of those
// calls. Depth 1 is an organisation, depth 2 a repository; deeper entries are inside a
// repository. References it hands out count nothing.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "path/inode_ops.h"
#include "path/normalize.h"

namespace tulv::path::testing {

using inode::CreateReply;
using inode::DirHandle;
using inode::FileHandle;
using inode::InodeKind;
using inode::LookupReply;
using inode::ReaddirEntry;

// Lookups by number mostly go through `nodes_.at`, which throws `std::out_of_range` for a number
// that is not in the tree. A test that uses an erased number there stops with an exception instead
// of getting an error reply; `getattr` is different and answers `Stale`.
class FakeInodeOps final : public InodeOps {
 public:
  // The root must exist before anything is added, since `add` and `find_locked` walk down from it.
  // Its parent is 0, which is no entry's number, and `attr` leaves the parent unset for it.
  FakeInodeOps() { nodes_[inode::kRootIno] = Node{InodeKind::Directory, 0, "", {}, "", 0755}; }

  // --- Building and inspecting the tree, by path.

  Ino add_dir(std::string_view path) { return add(path, InodeKind::Directory, ""); }
  Ino add_file(std::string_view path, std::string content) {
    return add(path, InodeKind::File, std::move(content));
  }
  // The target is stored as given and not checked, so a test can make a dangling link or one that
  // leaves the repository.
  Ino add_link(std::string_view path, std::string target) {
    return add(path, InodeKind::Symlink, std::move(target));
  }
  // 0 when nothing is there; links are not followed.
  Ino find(std::string_view path) const {
    std::lock_guard lock(mu_);
    return find_locked(path);
  }
  // A path with no entry gives number 0, which has no node, so this throws instead of returning an
  // empty string. The same holds for `perm` and `kind`. A link gives its target text and a
  // directory an empty string.
  std::string content(std::string_view path) const {
    std::lock_guard lock(mu_);
    return nodes_.at(find_locked(path)).data;
  }
  std::uint16_t perm(std::string_view path) const {
    std::lock_guard lock(mu_);
    return nodes_.at(find_locked(path)).perm;
  }
  InodeKind kind(std::string_view path) const {
    std::lock_guard lock(mu_);
    return nodes_.at(find_locked(path)).kind;
  }

  // Every call so far, such as "lookup 1 o" or "read 7 0 4194304", in order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls whose text starts with one of `prefixes`.
  std::vector<std::string> calls_of(std::vector<std::string> prefixes) const {
    // `calls()` takes the mutex itself and returns a copy, so this method must not hold the mutex
    // when it calls it.
    std::vector<std::string> out;
    for (const auto& c : calls()) {
      for (const auto& p : prefixes) {
        // The added space makes the prefix match a whole first word: "read" finds "read 7 0
        // 4194304" but not "readlink 7", and "open" does not find "opendir 7".
        if (c.starts_with(p + " ")) {
          out.push_back(c);
          // A call that matches two prefixes is still listed once.
          break;
        }
      }
    }
    return out;
  }
  // Only the log is emptied. Armed `Stale` rules keep their counts, and claimed sizes stay in
  // force.
  void clear_calls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // Makes the attributes of `ino` report `size` whatever its content.
  void claim_size(Ino ino, std::uint64_t size) {
    std::lock_guard lock(mu_);
    // Kept apart from the node, so `read` still works on the real content. A claim of 2^60 on a
    // file holding "tiny" gives attributes with the huge size and reads of four bytes.
    claimed_size_[ino] = size;
  }
  // Runs after each `open`, outside the tree's lock.
  std::function<void(Ino)> after_open;
  // Runs after each `child_ino`, outside the tree's lock.
  std::function<void(Ino parent, std::string_view name)> after_child_ino;
  // Runs before each `write`, outside the tree's lock.
  std::function<void(Ino)> before_write;
  // Runs after each `mkdir` that made its directory, outside the tree's lock.
  std::function<void(Ino parent, std::string_view name)> after_mkdir;
  // Takes `name` out of `parent` as a reset's prune of an empty local directory does.
  void remove_entry(Ino parent, std::string_view name) {
    std::lock_guard lock(mu_);
    erase(parent, name);
  }
  // Lets go of the number kept for a name with no entry, as a refused create's drop does: the
  // next entry of the name gets a new one.
  void forget_number(Ino parent, std::string_view name) {
    std::lock_guard lock(mu_);
    // The number of an existing entry is left alone, because the entry's node is filed under it.
    if (child_of(parent, name) == 0) reserved_.erase({parent, std::string(name)});
  }

  // Refuses the `nth` call of `op` from now on (1 for the next one) as `Stale`, as the inode layer
  // refuses an inode that a reset detached; with `and_later`, every call of `op` after it too.
  // `op` is the first word of the call's text ("lookup", "mkdir", ...).
  void refuse_as_stale(std::string op, int nth, bool and_later = false) {
    std::lock_guard lock(mu_);
    // Arming an operation again replaces its earlier rule and starts counting from zero, so `nth`
    // is relative to this call and not to the start of the test.
    stale_rules_[std::move(op)] = StaleRule{nth, and_later, 0};
  }

  // --- InodeOps.

  InodeRef root() override { return ref(inode::kRootIno); }
  std::expected<InodeAttr, FsError> getattr(Ino ino) override {
    std::lock_guard lock(mu_);
    log("getattr {}", ino);
    // Asked before the check for a missing node, so the call counts towards the armed rule whether
    // or not the number exists.
    if (stale_now("getattr")) return std::unexpected(FsError::Stale{ino});
    if (!nodes_.contains(ino)) return std::unexpected(FsError::Stale{ino});
    return attr(ino);
  }
  std::expected<LookupReply, FsError> lookup(const InodeRef& parent,
                                             std::string_view name) override {
    std::lock_guard lock(mu_);
    log("lookup {} {}", parent.ino(), name);
    if (stale_now("lookup")) return std::unexpected(FsError::Stale{parent.ino()});
    const Node& dir = nodes_.at(parent.ino());
    // Checked before the name is searched, so a name under a file or a link gives `NotDirectory`
    // and not `PathNotFound`. Links are not followed here; that is left to the caller.
    if (dir.kind != InodeKind::Directory) {
      return std::unexpected(FsError::NotDirectory{parent.ino()});
    }
    const Ino child = child_of(parent.ino(), name);
    if (child == 0) {
      return std::unexpected(FsError::PathNotFound{parent.ino(), std::string(name)});
    }
    return LookupReply{ref(child), attr(child)};
  }
  std::expected<std::string, FsError> readlink(const InodeRef& link) override {
    std::lock_guard lock(mu_);
    log("readlink {}", link.ino());
    if (stale_now("readlink")) return std::unexpected(FsError::Stale{link.ino()});
    return nodes_.at(link.ino()).data;
  }
  std::expected<FileHandle, FsError> open(const InodeRef& inode,
                                          storage::OpenFlags flags) override {
    {
      std::lock_guard lock(mu_);
      log("open {} {}", inode.ino(), flags.bits());
    }
    // The mutex is not recursive, so the block above must end first: a hook that writes to or
    // truncates the file would otherwise deadlock. The reader took its size earlier, which is how
    // a test changes a file between the two steps.
    if (after_open) after_open(inode.ino());
    return FileHandle{next_fh_++, ref(inode.ino())};
  }
  std::expected<std::vector<std::uint8_t>, FsError> read(const FileHandle& handle,
                                                         std::uint64_t offset,
                                                         std::uint32_t size) override {
    std::lock_guard lock(mu_);
    log("read {} {} {}", handle.ino(), offset, size);
    const std::string& data = nodes_.at(handle.ino()).data;
    // An empty reply marks the end of the content. The check also keeps `substr` from throwing
    // when the file has shrunk below the offset.
    if (offset >= data.size()) return std::vector<std::uint8_t>{};
    const std::string_view piece = std::string_view(data).substr(offset, size);
    return std::vector<std::uint8_t>(piece.begin(), piece.end());
  }
  std::expected<std::uint32_t, FsError> write(Ino ino, std::uint64_t offset,
                                              std::span<const std::uint8_t> data) override {
    // Runs before the mutex is taken and before the call is logged, so the hook sees the content
    // as it was before this write.
    if (before_write) before_write(ino);
    std::lock_guard lock(mu_);
    log("write {} {} {}", ino, offset, data.size());
    std::string& content = nodes_.at(ino).data;
    // Only ever grows the content, and any gap before `offset` is filled with zero bytes. Writing
    // 3 bytes at offset 0 of an 11-byte file leaves the last 8 bytes in place, so replacing a file
    // needs a `setattr` to size 0 first.
    if (content.size() < offset + data.size()) content.resize(offset + data.size());
    std::copy(data.begin(), data.end(), content.begin() + static_cast<std::ptrdiff_t>(offset));
    return static_cast<std::uint32_t>(data.size());
  }
  std::expected<CreateReply, FsError> create(Ino parent, std::string_view name,
                                             std::uint32_t mode) override {
    std::lock_guard lock(mu_);
    log("create {} {} {:o}", parent, name, mode);
    // An existing entry is opened as it is, with its content and permissions kept; `mode` matters
    // only for a new one.
    Ino ino = child_of(parent, name);
    if (ino == 0) {
      // Takes the number an earlier `child_ino` gave for this name, if it was not let go since, so
      // a lock taken under that number fits the new file.
      ino = reserve(parent, name);
      insert(parent, name, ino,
             Node{InodeKind::File,
                  parent,
                  std::string(name),
                  {},
                  "",
                  static_cast<std::uint16_t>((mode & 0111) ? 0755 : 0644)});
    }
    return CreateReply{attr(ino), ref(ino), FileHandle{next_fh_++, ref(ino)}};
  }
  std::expected<InodeAttr, FsError> setattr(const InodeRef& inode,
                                            std::optional<std::uint64_t> size,
                                            std::optional<std::uint32_t> mode,
                                            std::optional<inode::WallTime>,
                                            std::optional<inode::WallTime>) override {
    std::lock_guard lock(mu_);
    log("setattr {} size={} mode={}", inode.ino(), size ? std::to_string(*size) : "-",
        mode ? fmt::format("{:o}", *mode) : "-");
    if (stale_now("setattr")) return std::unexpected(FsError::Stale{inode.ino()});
    // Only the size takes effect. The mode appears in the log but leaves `perm` unchanged, and the
    // times are ignored. Growing the content pads it with zero bytes.
    if (size) nodes_.at(inode.ino()).data.resize(*size);
    return attr(inode.ino());
  }
  std::expected<void, FsError> flush_file(Ino ino) override {
    std::lock_guard lock(mu_);
    log("flush {}", ino);
    return {};
  }
  std::expected<LookupReply, FsError> mkdir(const InodeRef& parent, std::string_view name,
                                            std::uint32_t mode) override {
    // The lambda limits the lock to the making itself, so that the hook can take the mutex. The
    // reply is built before the hook runs: if the hook removes the directory, the caller still
    // gets a success whose number is no longer in the tree.
    auto made = [&]() -> std::expected<LookupReply, FsError> {
      std::lock_guard lock(mu_);
      log("mkdir {} {} {:o}", parent.ino(), name, mode);
      if (stale_now("mkdir")) return std::unexpected(FsError::Stale{parent.ino()});
      if (child_of(parent.ino(), name) != 0) return std::unexpected(FsError::Posix{17});
      const Ino ino = reserve(parent.ino(), name);
      insert(parent.ino(), name, ino,
             Node{InodeKind::Directory, parent.ino(), std::string(name), {}, "", 0755});
      return LookupReply{ref(ino), attr(ino)};
    }();
    // A refused call, whether `Stale` or for a name already taken, does not reach the hook, so a
    // test can count directories really made.
    if (made && after_mkdir) after_mkdir(parent.ino(), name);
    return made;
  }
  std::expected<DirHandle, FsError> opendir(const InodeRef& dir) override {
    std::lock_guard lock(mu_);
    log("opendir {}", dir.ino());
    if (stale_now("opendir")) return std::unexpected(FsError::Stale{dir.ino()});
    DirHandle handle{next_fh_++, &dir, {}};
    // The entries are copied now, in the order they were made, and `readdir` only hands this copy
    // back. Entries added or removed after the opening do not show in it.
    for (const auto& [name, ino] : nodes_.at(dir.ino()).children) {
      handle.entries.push_back(ReaddirEntry{name, attr(ino)});
    }
    return handle;
  }
  std::vector<ReaddirEntry> readdir(const DirHandle& handle) override { return handle.entries; }
  std::expected<LookupReply, FsError> symlink(const InodeRef& parent, std::string_view name,
                                              std::string_view target) override {
    std::lock_guard lock(mu_);
    log("symlink {} {} {}", parent.ino(), name, target);
    if (stale_now("symlink")) return std::unexpected(FsError::Stale{parent.ino()});
    if (child_of(parent.ino(), name) != 0) return std::unexpected(FsError::Posix{17});
    const Ino ino = reserve(parent.ino(), name);
    insert(
        parent.ino(), name, ino,
        Node{InodeKind::Symlink, parent.ino(), std::string(name), {}, std::string(target), 0777});
    return LookupReply{ref(ino), attr(ino)};
  }
  std::expected<void, FsError> unlink(const InodeRef& parent, std::string_view name) override {
    std::lock_guard lock(mu_);
    log("unlink {} {}", parent.ino(), name);
    if (stale_now("unlink")) return std::unexpected(FsError::Stale{parent.ino()});
    const Ino ino = child_of(parent.ino(), name);
    if (ino == 0) return std::unexpected(FsError::PathNotFound{parent.ino(), std::string(name)});
    if (nodes_.at(ino).kind == InodeKind::Directory) {
      return std::unexpected(FsError::IsDirectory{ino});
    }
    erase(parent.ino(), name);
    return {};
  }
  std::expected<void, FsError> rmdir(const InodeRef& parent, std::string_view name) override {
    std::lock_guard lock(mu_);
    log("rmdir {} {}", parent.ino(), name);
    if (stale_now("rmdir")) return std::unexpected(FsError::Stale{parent.ino()});
    const Ino ino = child_of(parent.ino(), name);
    if (ino == 0) return std::unexpected(FsError::PathNotFound{parent.ino(), std::string(name)});
    // Organisations and repositories are refused before their content is looked at, so an empty
    // repository gives `OutsideRepoInterior` too.
    if (!interior(ino)) return std::unexpected(FsError::OutsideRepoInterior{ino});
    if (!nodes_.at(ino).children.empty()) {
      return std::unexpected(FsError::NotEmpty{parent.ino(), std::string(name)});
    }
    erase(parent.ino(), name);
    return {};
  }
  std::expected<void, FsError> rename(const InodeRef& old_parent, std::string_view old_name,
                                      const InodeRef& new_parent,
                                      std::string_view new_name) override {
    std::lock_guard lock(mu_);
    log("rename {} {} {} {}", old_parent.ino(), old_name, new_parent.ino(), new_name);
    if (stale_now("rename")) return std::unexpected(FsError::Stale{old_parent.ino()});
    const Ino ino = child_of(old_parent.ino(), old_name);
    if (ino == 0) {
      return std::unexpected(FsError::PathNotFound{old_parent.ino(), std::string(old_name)});
    }
    // Copied first because `erase` destroys the node. It goes back under the same number, so the
    // children of a moved directory, which name their parent by number, stay attached without any
    // change.
    Node node = nodes_.at(ino);
    erase(old_parent.ino(), old_name);
    node.parent = new_parent.ino();
    node.name = std::string(new_name);
    insert(new_parent.ino(), new_name, ino, std::move(node));
    return {};
  }
  Ino child_ino(Ino parent, std::string_view name) override {
    Ino ino = 0;
    {
      std::lock_guard lock(mu_);
      const Ino existing = child_of(parent, name);
      // Reserves a number without making an entry, so `find` still gives 0 for the name. Asking
      // again gives the same number until it is let go. This call leaves no line in the log.
      ino = existing != 0 ? existing : reserve(parent, name);
    }
    if (after_child_ino) after_child_ino(parent, name);
    return ino;
  }
  bool is_repo_interior(Ino ino) override {
    std::lock_guard lock(mu_);
    return interior(ino);
  }

 private:
  struct Node {
    InodeKind kind;
    Ino parent;
    std::string name;
    // In the order the entries were made: the listing order.
    std::vector<std::pair<std::string, Ino>> children;
    // A file's content or a link's target.
    std::string data;
    std::uint16_t perm;
  };

  // `seen` counts the calls since the rule was armed. With `nth` 3, two calls pass and the third
  // is refused; the fourth passes again unless `and_later` is set.
  struct StaleRule {
    int nth;
    bool and_later;
    int seen;
  };

  static InodeRef ref(Ino ino) { return InodeRef::from_weak({}, ino); }

  // Each question counts as one call, so a method must ask exactly once. `open`, `read`, `write`,
  // `create` and `flush_file` do not ask, and a rule armed for one of them has no effect.
  bool stale_now(std::string_view op) {
    auto it = stale_rules_.find(std::string(op));
    if (it == stale_rules_.end()) return false;
    StaleRule& rule = it->second;
    ++rule.seen;
    return rule.seen == rule.nth || (rule.and_later && rule.seen > rule.nth);
  }

  // The caller holds `mu_`. Methods log before they can fail, which is why a refused attempt and
  // its repeat appear as two calls.
  template <class... Args>
  void log(fmt::format_string<Args...> f, Args&&... args) {
    calls_.push_back(fmt::format(f, std::forward<Args>(args)...));
  }

  InodeAttr attr(Ino ino) const {
    const Node& n = nodes_.at(ino);
    InodeAttr a;
    if (ino != inode::kRootIno) a.parent = n.parent;
    a.ino = ino;
    a.size = n.kind == InodeKind::Directory ? 0 : n.data.size();
    // A claimed size wins over the real one, for directories too. Without a claim a link's size is
    // the length of its target.
    if (auto it = claimed_size_.find(ino); it != claimed_size_.end()) a.size = it->second;
    a.perm = n.perm;
    a.itype = n.kind;
    return a;
  }
  // Gives 0 when the name is missing, which cannot be mistaken for an entry since numbers are
  // handed out from 2 upwards.
  Ino child_of(Ino parent, std::string_view name) const {
    for (const auto& [n, ino] : nodes_.at(parent).children) {
      if (n == name) return ino;
    }
    return 0;
  }
  Ino reserve(Ino parent, std::string_view name) {
    // The next number is used up only if the pair had none. If a new name gets 5, asking again
    // gives 5 and the next new name gets 6.
    auto [it, fresh] = reserved_.try_emplace({parent, std::string(name)}, next_ino_);
    if (fresh) ++next_ino_;
    return it->second;
  }
  // Does not look for an existing entry of the name; callers that must refuse a duplicate check
  // with `child_of` first.
  void insert(Ino parent, std::string_view name, Ino ino, Node node) {
    nodes_[ino] = std::move(node);
    nodes_.at(parent).children.emplace_back(std::string(name), ino);
  }
  // Removes just this entry's node and nothing below it, and does nothing when the name is
  // missing. The reserved number goes as well, so a later entry of the same name gets a new one,
  // as a file made anew would.
  void erase(Ino parent, std::string_view name) {
    auto& children = nodes_.at(parent).children;
    for (auto it = children.begin(); it != children.end(); ++it) {
      if (it->first == name) {
        nodes_.erase(it->second);
        reserved_.erase({parent, std::string(name)});
        children.erase(it);
        // `it` is no longer valid once its element is erased, so the loop has to end here.
        return;
      }
    }
  }
  int depth(Ino ino) const {
    int d = 0;
    while (ino != inode::kRootIno) {
      ino = nodes_.at(ino).parent;
      ++d;
    }
    return d;
  }
  // Entries directly under a repository are the first that count: "/o" has depth 1, "/o/r" depth 2
  // and "/o/r/d" depth 3.
  bool interior(Ino ino) const { return nodes_.contains(ino) && depth(ino) >= 3; }
  // The caller holds `mu_`; calling `find` from under the lock would deadlock. A path that cannot
  // be normalised gives 0, like a missing one.
  Ino find_locked(std::string_view path) const {
    auto names = normalize_absolute(path);
    if (!names) return 0;
    Ino at = inode::kRootIno;
    for (const auto& n : *names) {
      at = child_of(at, n);
      if (at == 0) return 0;
    }
    return at;
  }
  // Makes missing directories on the way. An entry that already exists is left as it is, whatever
  // `kind` and `data` say, and its number is returned. The path must be one that
  // `normalize_absolute` accepts.
  Ino add(std::string_view path, InodeKind kind, std::string data) {
    std::lock_guard lock(mu_);
    auto names = normalize_absolute(path);
    Ino at = inode::kRootIno;
    for (std::size_t i = 0; i < names->size(); ++i) {
      const std::string& n = (*names)[i];
      const bool last = i + 1 == names->size();
      Ino next = child_of(at, n);
      if (next == 0) {
        next = reserve(at, n);
        const InodeKind k = last ? kind : InodeKind::Directory;
        const std::uint16_t perm =
            k == InodeKind::Symlink ? 0777 : (k == InodeKind::File ? 0644 : 0755);
        // Only the last name gets `data`; the directories made above it hold none.
        insert(at, n, next, Node{k, at, n, {}, last ? data : "", perm});
      }
      at = next;
    }
    return at;
  }

  // Mutable so that the const inspecting methods can lock it too.
  mutable std::mutex mu_;
  std::map<Ino, Node> nodes_;                            // guarded by mu_
  // Also holds numbers of names that have no entry yet, which is what separates a reserved number
  // from a file in the tree.
  std::map<std::pair<Ino, std::string>, Ino> reserved_;  // guarded by mu_
  Ino next_ino_ = 2;                                     // guarded by mu_
  std::vector<std::string> calls_;                       // guarded by mu_
  std::map<Ino, std::uint64_t> claimed_size_;            // guarded by mu_
  std::map<std::string, StaleRule> stale_rules_;         // guarded by mu_
  // Atomic because `open` takes a handle number after it has released `mu_`.
  std::atomic<std::uint64_t> next_fh_{1};
};

}  // namespace tulv::path::testing
