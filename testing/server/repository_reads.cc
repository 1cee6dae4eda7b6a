// The listings, refs and extended attributes of a repository.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <set>

#include "testing/server/repository.h"

namespace tulv::test_server {

namespace {

// Listings asked for size 0 fall back to this.
constexpr std::uint32_t kDefaultPageSize = 100;
constexpr std::uint32_t kMaxPageSize = 1000;
// Bookmark names are stored under this prefix as keys of `refs_`, so bookmark "main" is the ref
// "refs/heads/main".
constexpr std::string_view kHeadsPrefix = "refs/heads/";

// Wall-clock seconds, which can step backwards when the system clock is set; the order of a ref's
// updates is told by `update_seq`, not by this value.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Turns the requested size into one from 1 to 1000: 0 gives 100, 5000 gives 1000. The result is at
// least 1, which lets callers take the last item of a full page.
std::size_t page_length(std::uint32_t requested) {
  if (requested == 0) return kDefaultPageSize;
  return std::min(requested, kMaxPageSize);
}

// Offset tokens name the listing they belong to, so that a token of one listing is refused by
// another instead of silently paging it from a wrong place.
std::string offset_token(std::string_view listing, std::size_t offset) {
  return fmt::format("{}@{}", listing, offset);
}

// An empty token stands for the first page, offset 0. Otherwise the text must be the listing's
// name, "@" and a plain decimal number with nothing behind it: "tree:<hex>@100" gives 100 for that
// tree, while "@100x" or another tree's token is an InvalidArgument error.
ModelResult<std::size_t> parse_offset_token(std::string_view listing, const std::string& token) {
  if (token.empty()) return 0;
  std::string prefix = std::string(listing) + "@";
  std::size_t offset = 0;
  if (token.starts_with(prefix)) {
    const char* begin = token.data() + prefix.size();
    const char* end = token.data() + token.size();
    auto [ptr, ec] = std::from_chars(begin, end, offset);
    if (ec == std::errc() && ptr == end && begin != end) return offset;
  }
  return model_error(ModelCode::InvalidArgument, "invalid page token");
}

// Cuts one page out of a complete listing, so the caller must build the listing in the same order
// on each call for offsets to line up. With 250 items and a page size of 100, offset 100 yields
// items 100 to 199 and a token for 200; offset 200 yields the last 50 and no token.
template <class T>
Page<T> slice(std::vector<T> all, std::string_view listing, std::size_t offset,
              std::uint32_t page_size) {
  Page<T> page;
  std::size_t end = std::min(all.size(), offset + page_length(page_size));
  // Clamping the start makes an offset beyond the listing give an empty page instead of reading
  // past the vector.
  for (std::size_t i = std::min(offset, all.size()); i < end; ++i) {
    page.items.push_back(std::move(all[i]));
  }
  // A page that ends exactly at the last item gets no token, so clients are not sent to fetch an
  // empty page.
  if (end < all.size()) page.next_token = offset_token(listing, end);
  return page;
}

// Refuses just empty names and names with a NUL byte; slashes and other characters pass.
ModelResult<void> check_bookmark_name(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) {
    return model_error(ModelCode::InvalidArgument,
                       fmt::format("invalid bookmark name: '{}'", name));
  }
  return {};
}

}  // namespace

// `change` stays empty when the target is not a commit in the store or the commit records no
// change.
RefRecord Repository::ref_view(const std::string& name, const Ref& ref) const {
  RefRecord out{name, ref.target, ref.update_seq, ref.updated_at, std::nullopt};
  if (const CommitRecord* c = store_.commit(ref.target)) out.change = c->change;
  return out;
}

// Looks up the full name exactly: "main" is not expanded to "refs/heads/main".
ModelResult<RefRecord> Repository::resolve_ref(const std::string& ref_name) const {
  std::lock_guard lock(mu_);
  auto it = refs_.find(ref_name);
  if (it == refs_.end()) {
    return model_error(ModelCode::NotFound, fmt::format("ref not found: {}", ref_name));
  }
  return ref_view(it->first, it->second);
}

ModelResult<Page<RefRecord>> Repository::list_refs(const std::string& prefix,
                                                   const std::optional<std::string>& start_after,
                                                   std::uint32_t page_size,
                                                   const std::string& token) const {
  // The token is the name of the last ref handed out: refs made or dropped between pages move
  // nothing that was not yet listed.
  std::optional<std::string> after = start_after;
  // A token takes precedence over `start_after`, since it marks a later position in the same
  // listing.
  if (!token.empty()) {
    if (!token.starts_with("refs@")) {
      return model_error(ModelCode::InvalidArgument, "invalid page token");
    }
    after = token.substr(5);
  }
  std::lock_guard lock(mu_);
  Page<RefRecord> page;
  // `upper_bound` starts strictly behind the given name and works even if that ref is gone by now.
  // `lower_bound` keeps a ref whose name equals the prefix.
  auto it = after ? refs_.upper_bound(*after) : refs_.lower_bound(prefix);
  std::size_t limit = page_length(page_size);
  for (; it != refs_.end(); ++it) {
    // Matching names form one block in the sorted map. A non-matching name above the prefix lies
    // behind that block and ends the scan; one below it occurs when `after` sorts before the
    // prefix, and is skipped. With prefix "refs/heads/" and `after` "refs/a", "refs/b" is skipped
    // and "refs/tags/v1" stops the loop.
    if (!it->first.starts_with(prefix)) {
      if (it->first > prefix) break;
      continue;
    }
    // Tested after another matching ref was found, so a token is given out only when something is
    // left to list.
    if (page.items.size() == limit) {
      page.next_token = "refs@" + page.items.back().name;
      break;
    }
    page.items.push_back(ref_view(it->first, it->second));
  }
  return page;
}

// Walks the entire ancestry for each page and then slices it. The token is checked first, so a bad
// one is reported even if the commit is unknown.
ModelResult<Page<ChangeRecord>> Repository::list_changes(const ObjectId& from,
                                                         std::uint32_t page_size,
                                                         const std::string& token) const {
  std::string listing = "changes:" + to_hex(from);
  auto offset = parse_offset_token(listing, token);
  if (!offset) return std::unexpected(offset.error());
  std::lock_guard lock(mu_);
  if (store_.commit(from) == nullptr) {
    return model_error(ModelCode::NotFound, fmt::format("commit not found: {}", to_hex(from)));
  }
  // Breadth-first over the ancestry, so nearer commits come first.
  std::vector<ChangeRecord> all;
  // Commits are marked when queued, not when visited, so an ancestor shared by both sides of a
  // merge enters the queue once.
  std::set<ObjectId> seen_commits{from};
  std::set<ChangeKey> seen_changes;
  std::deque<ObjectId> queue{from};
  while (!queue.empty()) {
    ObjectId id = queue.front();
    queue.pop_front();
    const CommitRecord* c = store_.commit(id);
    // A parent absent from the store ends that branch of the walk without failing the listing.
    if (c == nullptr) continue;
    // Several snapshot commits can belong to one change; it takes the place of the nearest one.
    // The entry is built from the change's record, not from the commit reached.
    if (c->change && seen_changes.insert(*c->change).second) {
      if (const Change* change = find_change(*c->change)) all.push_back(view(*change, false));
    }
    for (const ObjectId& p : c->object.parents) {
      if (seen_commits.insert(p).second) queue.push_back(p);
    }
  }
  return slice(std::move(all), listing, *offset, page_size);
}

ModelResult<Page<TreeItem>> Repository::list_tree(const ObjectId& tree, std::uint32_t page_size,
                                                  const std::string& token) const {
  std::string listing = "tree:" + to_hex(tree);
  auto offset = parse_offset_token(listing, token);
  if (!offset) return std::unexpected(offset.error());
  std::lock_guard lock(mu_);
  const std::vector<GitTreeEntry>* entries = store_.tree(tree);
  // `entries` points into the store, so the lock has to be held until the loop below has copied
  // what it needs.
  if (entries == nullptr) {
    return model_error(ModelCode::NotFound, fmt::format("tree not found: {}", to_hex(tree)));
  }
  std::vector<TreeItem> all;
  for (const GitTreeEntry& e : *entries) {
    TreeItem item{e.name, e.mode, e.id, 0, ""};
    if (!e.is_tree()) {
      // If the blob is not available the item is still listed, with size 0 and no link text.
      if (BlobData data = store_.blob(e.id)) {
        item.size = data->size();
        if (e.mode == kModeSymlink) item.symlink_target = *data;
      }
    }
    all.push_back(std::move(item));
  }
  return slice(std::move(all), listing, *offset, page_size);
}

// All checks come before `refs_[ref_name]`, which inserts; a refused call therefore leaves no
// empty ref behind.
ModelResult<RefRecord> Repository::create_bookmark(const std::string& name,
                                                   const ObjectId& commit) {
  if (auto r = check_bookmark_name(name); !r) return std::unexpected(r.error());
  std::lock_guard lock(mu_);
  std::string ref_name = std::string(kHeadsPrefix) + name;
  if (refs_.contains(ref_name)) {
    return model_error(ModelCode::AlreadyExists, fmt::format("bookmark already exists: {}", name));
  }
  if (store_.commit(commit) == nullptr) {
    return model_error(ModelCode::NotFound, fmt::format("commit not found: {}", to_hex(commit)));
  }
  Ref& ref = refs_[ref_name];
  // The sequence starts at 1 because `move_bookmark` takes 0 as "do not check".
  ref = Ref{commit, 1, now_seconds()};
  return ref_view(ref_name, ref);
}

// Compare-and-set on the update sequence: if two callers both read 3, the first move makes it 4
// and the second fails with FailedPrecondition. The target may be any stored commit; it need not
// descend from the old one.
ModelResult<RefRecord> Repository::move_bookmark(const std::string& name,
                                                 std::uint64_t expected_update_seq,
                                                 const ObjectId& commit) {
  std::lock_guard lock(mu_);
  std::string ref_name = std::string(kHeadsPrefix) + name;
  auto it = refs_.find(ref_name);
  if (it == refs_.end()) {
    return model_error(ModelCode::NotFound, fmt::format("bookmark not found: {}", name));
  }
  if (expected_update_seq != 0 && expected_update_seq != it->second.update_seq) {
    return model_error(ModelCode::FailedPrecondition,
                       fmt::format("bookmark {} has update sequence {}, not {}", name,
                                   it->second.update_seq, expected_update_seq));
  }
  if (store_.commit(commit) == nullptr) {
    return model_error(ModelCode::NotFound, fmt::format("commit not found: {}", to_hex(commit)));
  }
  it->second.target = commit;
  // Counts up even when the bookmark already pointed at `commit`.
  it->second.update_seq += 1;
  it->second.updated_at = now_seconds();
  return ref_view(it->first, it->second);
}

// An unknown path gives an empty map, the same as a path without attributes.
std::map<std::string, std::string> Repository::get_xattrs(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = xattrs_.find(path);
  return it == xattrs_.end() ? std::map<std::string, std::string>{} : it->second;
}

// Updates apply in order, so a later one for the same name wins. Removing an absent attribute is
// no error and is not reported.
std::vector<std::string> Repository::set_xattrs(const std::string& path,
                                                const std::vector<XattrUpdate>& updates) {
  std::lock_guard lock(mu_);
  std::vector<std::string> removed;
  auto& attrs = xattrs_[path];
  for (const XattrUpdate& u : updates) {
    if (u.value) {
      attrs[u.name] = *u.value;
    } else if (attrs.erase(u.name) == 1) {
      removed.push_back(u.name);
    }
  }
  // Drops the entry that `xattrs_[path]` may just have created. `clear_xattrs` relies on this: its
  // true means the path had at least one attribute.
  if (attrs.empty()) xattrs_.erase(path);
  return removed;
}

bool Repository::clear_xattrs(const std::string& path) {
  std::lock_guard lock(mu_);
  return xattrs_.erase(path) == 1;
}

}  // namespace tulv::test_server
