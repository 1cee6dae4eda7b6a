/*
 * Answers write-buffer calls, which carry only an inode number, from the inode table and the
 * stored blobs. Each `WalLink` call upgrades the weak pointer first and keeps the shared one to
 * its end, so the file system outlives the call. A seed takes pending content before anything
 * stored, then a conflict's text, then the blob. Local files and conflicts both report the zero id
 * as their base.
 */
#include "inode/wal_link.h"

#include "inode/inode_ref.h"
#include "inode/tulv_ll.h"

namespace tulv::inode {

namespace {

// Keeps its `InodeRef` for exactly as long as the buffer keeps the pin.
class RefPin final : public storage::WalPin {
 public:
  explicit RefPin(InodeRef ref) : ref_(std::move(ref)) {}

 private:
  InodeRef ref_;
};

FsError gone() { return FsError::internal(storage::kBackendGoneText); }

std::vector<std::uint8_t> to_bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

std::expected<client::Oid, FsError> stored_oid(const TulvLL& ll, Ino ino) {
  // Two optionals nest here: the outer is empty when `ino` has no record, the inner when the
  // record is neither blob nor conflict. Both end in the same error below.
  auto oid = ll.table().itable().with(ino, [](const InodeRecord& r) -> std::optional<client::Oid> {
    if (const auto* vcs = std::get_if<InodeBacking::Vcs>(&r.backing.value)) {
      if (const auto* blob = vcs->entry.blob()) return blob->oid;
      if (vcs->entry.conflict()) return client::Oid();
    }
    return std::nullopt;
  });
  if (!oid || !*oid)
    return std::unexpected(FsError::internal("stored_oid called on non-blob inode"));
  return **oid;
}

std::expected<storage::WalBackend::Seed, FsError> WalLink::seed(std::uint64_t ino) {
  std::shared_ptr<TulvLL> ll = ll_.lock();
  if (!ll) return std::unexpected(gone());
  // Copied out of the record, so that the blob read below runs outside the table callback.
  auto backing = ll->table().itable().with(ino, [](const InodeRecord& r) { return r.backing; });
  if (!backing) return std::unexpected(FsError::internal("itable lookup failed on active inode"));

  if (backing->is_local()) {
    auto pending = ll->table().pending_content().get(ino);
    return Seed{pending ? to_bytes(*pending) : std::vector<std::uint8_t>{}, client::Oid()};
  }
  auto base = stored_oid(*ll, ino);
  if (!base) return std::unexpected(std::move(base.error()));
  if (auto pending = ll->table().pending_content().get(ino)) return Seed{to_bytes(*pending), *base};

  auto place = ll->resolve_org_repo(ino);
  if (!place) return std::unexpected(std::move(place.error()));
  const VcsEntry& entry = *backing->vcs_entry();
  if (const auto* conflict = entry.conflict()) {
    auto text = ll->materialize_conflict(conflict->adds, conflict->removes, ino);
    if (!text) return std::unexpected(std::move(text.error()));
    return Seed{to_bytes(**text), *base};
  }
  const VcsEntry::Blob* blob = entry.blob();
  // The record was read twice, for `backing` and for `*base`, and may have changed between. The
  // size is passed only if both reads saw the same blob.
  auto content = ll->data()->read_blob(place->first, place->second, *base,
                                       blob && blob->oid == *base ? blob->size : std::nullopt);
  if (!content) return std::unexpected(FsError(std::move(content.error())));
  return Seed{to_bytes(**content), *base};
}

std::expected<client::Oid, FsError> WalLink::base_oid(std::uint64_t ino) {
  std::shared_ptr<TulvLL> ll = ll_.lock();
  if (!ll) return std::unexpected(gone());
  auto local =
      ll->table().itable().with(ino, [](const InodeRecord& r) { return r.backing.is_local(); });
  // An inode without a record falls through and gets the error of `stored_oid`.
  if (local && *local) return client::Oid();
  return stored_oid(*ll, ino);
}

storage::WalPinPtr WalLink::pin(std::uint64_t ino) {
  std::shared_ptr<TulvLL> ll = ll_.lock();
  if (!ll) return nullptr;
  return std::make_unique<RefPin>(InodeRef(ll, ino));
}

std::expected<client::Oid, FsError> WalLink::upload(std::uint64_t ino, storage::WalSnapshot content,
                                                    client::Attempts attempts) {
  std::shared_ptr<TulvLL> ll = ll_.lock();
  if (!ll) return std::unexpected(gone());
  return ll->flush_stored_content(ino, std::move(content), attempts);
}

std::uint64_t WalLink::order_key(std::uint64_t ino) {
  std::shared_ptr<TulvLL> ll = ll_.lock();
  if (!ll) return ino;
  auto at = ll->resolve_repo_location(ino);
  // A file that has lost its place uploads nothing anyway.
  if (!at) return ino;
  // The NUL separators keep the parts apart: "ab" + "c" and "a" + "bc" would otherwise give one
  // key. They are the 2 in the reserved size.
  std::string place;
  place.reserve(at->org.size() + at->repo.size() + at->path.size() + 2);
  place.append(at->org).push_back('\0');
  place.append(at->repo).push_back('\0');
  place.append(at->path);
  return std::hash<std::string>{}(place);
}

void WalLink::content_dropped(std::uint64_t ino) {
  std::shared_ptr<TulvLL> ll = ll_.lock();
  if (!ll) return;
  ll->table().itable().update(ino, [](InodeRecord& r) { r.content_dropped = true; });
}

}  // namespace tulv::inode
