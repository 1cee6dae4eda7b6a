// `open`, `read`, `read_full_blob` and the conflict refresh they share.
//
// Where a read is served from depends on the backing: a service file or a new local file is read
// from its write-buffer entry when it has one (flushed entries stay, so a flushed file is still
// read from it), otherwise from its pending content, its stored blob or its conflict text; an
// ignored file is read from its local copy or, before its first change, from its blob, and never
// from the write buffer, which does not hold ignored files. Every source clips at the end.

#include <fmt/format.h>

#include "inode/ll_log.h"
#include "inode/tulv_ll.h"

namespace tulv::inode {

namespace {

// Copies at most `size` bytes from `offset`, clamped to the content. With 10 bytes, offset 8 and
// size 5, `start` is 8 and `end` is 8 + min(5, 2) = 10, so two bytes come back; offset 12 clamps
// to 10 and gives none. Comparing `size` with what remains, instead of adding it to `offset`
// first, keeps the sum from overflowing.
std::vector<std::uint8_t> slice(std::string_view content, std::uint64_t offset,
                                std::uint64_t size) {
  const std::uint64_t start = std::min<std::uint64_t>(offset, content.size());
  const std::uint64_t end = start + std::min<std::uint64_t>(size, content.size() - start);
  return {content.begin() + static_cast<std::ptrdiff_t>(start),
          content.begin() + static_cast<std::ptrdiff_t>(end)};
}

std::vector<std::uint8_t> whole(std::string_view content) {
  return {content.begin(), content.end()};
}

// Returns a copy, so pointers that callers take into it outlive later changes to the record. Empty
// when the inode has no record.
std::optional<InodeBacking> backing_of(const InodeTable& table, Ino ino) {
  return table.itable().with(ino, [](const InodeRecord& r) { return r.backing; });
}

}  // namespace

// Turns a blob-backed service file into a conflict when the data layer reports one for its path. A
// missing record, a directory, a file of another backing and an entry that is already a conflict
// all succeed without a query.
std::expected<void, FsError> TulvLL::repo_context(Ino ino) {
  auto backing = backing_of(*table_, ino);
  if (!backing) return {};
  const auto* vcs = std::get_if<InodeBacking::Vcs>(&backing->value);
  if (vcs == nullptr || !vcs->entry.blob()) return {};

  auto location = resolve_repo_location(ino);
  if (!location) return std::unexpected(std::move(location.error()));
  auto conflict = data_->conflict_for_path(location->org, location->repo, location->path);
  if (!conflict) return {};

  // The backing was copied before the location and conflict lookups, so the entry is checked again
  // inside the update. If it stopped being a blob meanwhile, it is left alone and `turned` stays
  // false.
  const bool turned = table_->itable()
                          .update(ino,
                                  [&](InodeRecord& r) {
                                    auto* v = std::get_if<InodeBacking::Vcs>(&r.backing.value);
                                    if (v == nullptr || !v->entry.blob()) return false;
                                    v->entry = VcsEntry{VcsEntry::Conflict{
                                        std::move(conflict->adds), std::move(conflict->removes)}};
                                    return true;
                                  })
                          .value_or(false);
  // No text made for the file before it became this conflict may be served for it.
  if (turned) conflicts_->remove(ino);
  return {};
}

// Refreshes the conflict state, sizes conflict text, truncates if asked, and only then makes the
// handle, so a failure in an earlier step hands out none. File content is not kept in the handle
// here; `read` finds its source on each call.
std::expected<FileHandle, FsError> TulvLL::open(const InodeRef& inode, storage::OpenFlags flags) {
  const Ino ino = inode.ino();
  auto span = enter_debug_span([&] {
    return log::Span::create(log::Level::Debug, "open", kLlTarget,
                             {{"flags", log::debug(flags.debug_string())}, {"ino", ino}});
  });
  auto opened = [&]() -> std::expected<FileHandle, FsError> {
    if (repo_name_of(ino)) {
      if (auto refreshed = repo_context(ino); !refreshed) {
        return std::unexpected(std::move(refreshed.error()));
      }
      // Fetched after the refresh, because `repo_context` may just have replaced the blob entry
      // with a conflict; an earlier copy would miss it and leave the old size in the record.
      auto backing = backing_of(*table_, ino);
      if (!backing) return std::unexpected(FsError::internal("itable lookup failed"));
      const auto* vcs = std::get_if<InodeBacking::Vcs>(&backing->value);
      // Once the file has a write-buffer entry, that entry is what it reads as, and its size is
      // the record's; sizing it by the conflict text would report bytes no read returns.
      const VcsEntry::Conflict* conflict = vcs ? vcs->entry.conflict() : nullptr;
      if (conflict != nullptr && !file_wal()->entry_state(ino)) {
        auto text = materialize_conflict(conflict->adds, conflict->removes, ino);
        if (!text) return std::unexpected(std::move(text.error()));
        const std::uint64_t size = (*text)->size();
        // `read` slices this same text while the file has no write-buffer entry, so the recorded
        // size has to be the text's length.
        table_->itable().update(ino, [&](InodeRecord& r) { r.attr.size = size; });
      }
    }
    if (flags.contains(storage::OpenFlags::TRUNC)) {
      if (auto cut = truncate(inode, 0); !cut) return std::unexpected(std::move(cut.error()));
    }
    FileHandle handle;
    handle.fh = next_fh();
    // `shared_from_this` requires that a `std::shared_ptr` already owns this object. Later reads
    // take the inode number from the handle.
    handle.pin = InodeRef(shared_from_this(), ino);
    return handle;
  }();
  return logged(std::move(opened));
}

std::expected<std::vector<std::uint8_t>, FsError> TulvLL::read(const FileHandle& handle,
                                                               std::uint64_t offset,
                                                               std::uint32_t size) {
  const Ino ino = handle.ino();
  auto span = enter_debug_span([&] {
    return log::Span::create(log::Level::Debug, "read", kLlTarget,
                             {{"offset", offset}, {"size", size}, {"fh", handle.fh}});
  });
  // Serves a range from the whole blob, which is fetched on the first miss and kept in the handle,
  // so later reads of the same blob only slice it. Lookup is by blob id, so a changed entry asks
  // for its new content. A failed fetch stores nothing and the next read tries again.
  auto from_blob =
      [&](const VcsEntry::Blob& blob) -> std::expected<std::vector<std::uint8_t>, FsError> {
    data::BlobContent content = handle.blob->get(blob.oid);
    if (!content) {
      auto place = resolve_org_repo(ino);
      if (!place) return std::unexpected(std::move(place.error()));
      auto read = data_->read_blob(place->first, place->second, blob.oid, blob.size);
      if (!read) return std::unexpected(FsError(std::move(read.error())));
      content = std::move(*read);
      handle.blob->set(blob.oid, content);
    }
    return slice(*content, offset, size);
  };

  // Chooses the source from the backing as it is now, not as it was at `open`, so a file that was
  // written to or became a conflict in between is served from its new source.
  auto served = [&]() -> std::expected<std::vector<std::uint8_t>, FsError> {
    auto backing = backing_of(*table_, ino);
    if (!backing) return std::unexpected(FsError::internal("itable lookup failed on active inode"));
    if (const auto* vcs = std::get_if<InodeBacking::Vcs>(&backing->value)) {
      if (vcs->entry.tree()) {
        return std::unexpected(FsError::internal("read called on a directory inode"));
      }
      if (auto buffered = file_wal()->read(ino, offset, size)) return std::move(*buffered);
      if (const auto* blob = vcs->entry.blob()) return from_blob(*blob);
      // Directories and blobs have returned by this point, so the entry is taken to be a conflict
      // and dereferenced without a null check. A new entry kind would need its own branch above.
      const auto* conflict = vcs->entry.conflict();
      auto text = materialize_conflict(conflict->adds, conflict->removes, ino);
      if (!text) return std::unexpected(std::move(text.error()));
      return slice(**text, offset, size);
    }
    if (backing->is_local()) {
      if (auto buffered = file_wal()->read(ino, offset, size)) return std::move(*buffered);
      // Slicing inside the callback copies just the requested range out of the pending content. A
      // local file with no pending content reads as empty, not as an error.
      auto pending = table_->pending_content().with(
          ino, [&](const std::string& bytes) { return slice(bytes, offset, size); });
      return pending ? std::move(*pending) : std::vector<std::uint8_t>{};
    }
    if (const auto* eph = backing->ephemeral()) {
      return eph->node->read_at(offset, size).value_or(std::vector<std::uint8_t>{});
    }
    // The branches above must have dealt with every other backing: `std::get` throws if the
    // variant holds something else.
    const auto& ignored = std::get<InodeBacking::IgnoredVcs>(backing->value);
    if (ignored.local)
      return ignored.local->read_at(offset, size).value_or(std::vector<std::uint8_t>{});
    if (ignored.entry.tree()) {
      return std::unexpected(FsError::internal("read called on a directory inode"));
    }
    if (ignored.entry.conflict()) {
      return std::unexpected(FsError::internal("conflicted file cannot be gitignored"));
    }
    return from_blob(*ignored.entry.blob());
  }();
  return logged(std::move(served));
}

// Gives the whole blob when that is what the file reads as. An empty optional is no failure: it
// says that the content comes from elsewhere, as for buffered, local, ephemeral and conflicted
// files, or that the inode is a directory.
std::expected<std::optional<data::BlobContent>, FsError> TulvLL::stored_content(
    const FileHandle& handle) {
  using Result = std::expected<std::optional<data::BlobContent>, FsError>;
  const Ino ino = handle.ino();
  auto backing = backing_of(*table_, ino);
  if (!backing) return std::unexpected(FsError::internal("itable lookup failed on active inode"));
  const VcsEntry::Blob* blob = nullptr;
  if (const auto* vcs = std::get_if<InodeBacking::Vcs>(&backing->value)) {
    blob = vcs->entry.blob();
    // The write buffer outranks the blob, as in `read`.
    if (blob != nullptr && file_wal()->entry_state(ino)) return Result(std::nullopt);
  } else if (const auto* ignored = std::get_if<InodeBacking::IgnoredVcs>(&backing->value)) {
    if (!ignored->local) blob = ignored->entry.blob();
  }
  if (blob == nullptr) return Result(std::nullopt);
  // Shares the handle's blob slot with `read`, so whichever of the two runs first spares the other
  // the fetch.
  if (data::BlobContent held = handle.blob->get(blob->oid)) return Result(std::move(held));
  auto place = resolve_org_repo(ino);
  if (!place) return std::unexpected(std::move(place.error()));
  auto read = data_->read_blob(place->first, place->second, blob->oid, blob->size);
  if (!read) return std::unexpected(FsError(std::move(read.error())));
  // The slot must be filled before the next line moves the content out of `read`.
  handle.blob->set(blob->oid, *read);
  return Result(std::move(*read));
}

// Takes an inode number and no handle, so it runs the conflict refresh itself and cannot rely on
// `open` having done so. Without a handle there is no blob slot either: each call for a stored
// blob goes to `data_`.
std::expected<std::optional<std::vector<std::uint8_t>>, FsError> TulvLL::read_full_blob(Ino ino) {
  auto span = enter_debug_span([&] {
    return log::Span::create(log::Level::Debug, "TulvLL::read_full_blob", kLlTarget,
                             {{"addr", ino}});
  });
  using Result = std::expected<std::optional<std::vector<std::uint8_t>>, FsError>;
  if (auto refreshed = repo_context(ino); !refreshed) {
    return std::unexpected(std::move(refreshed.error()));
  }
  auto backing = backing_of(*table_, ino);
  if (!backing) return std::unexpected(FsError::internal("itable lookup failed on active inode"));

  auto stored = [&](const VcsEntry::Blob& blob) -> Result {
    auto place = resolve_org_repo(ino);
    if (!place) return std::unexpected(std::move(place.error()));
    auto content = data_->read_blob(place->first, place->second, blob.oid, blob.size);
    if (!content) return std::unexpected(FsError(std::move(content.error())));
    return whole(**content);
  };

  if (const auto* vcs = std::get_if<InodeBacking::Vcs>(&backing->value)) {
    if (vcs->entry.tree()) {
      return std::unexpected(FsError::internal("read_full_blob called on a directory inode"));
    }
    if (const auto* blob = vcs->entry.blob()) return stored(*blob);
    const auto* conflict = vcs->entry.conflict();
    auto text = materialize_conflict(conflict->adds, conflict->removes, ino);
    if (!text) return std::unexpected(std::move(text.error()));
    return whole(**text);
  }
  if (backing->is_local()) {
    if (auto buffered = file_wal()->read(ino, 0, std::numeric_limits<std::uint32_t>::max())) {
      return std::move(*buffered);
    }
    // With no pending content this gives an empty optional, where `read` would answer with zero
    // bytes; callers can tell a file without content from an empty one.
    return table_->pending_content().with(ino,
                                          [](const std::string& bytes) { return whole(bytes); });
  }
  if (const auto* eph = backing->ephemeral()) return eph->node->read_all();
  const auto& ignored = std::get<InodeBacking::IgnoredVcs>(backing->value);
  if (ignored.local) return ignored.local->read_all();
  if (ignored.entry.tree()) {
    return std::unexpected(FsError::internal("read_full_blob called on a directory inode"));
  }
  // `repo_context` refreshes only `Vcs` backings, so an ignored file is not turned into a conflict
  // by the call above; one found here is reported as an internal error.
  if (ignored.entry.conflict()) {
    return std::unexpected(FsError::internal("conflicted file cannot be gitignored"));
  }
  return stored(*ignored.entry.blob());
}

}  // namespace tulv::inode
