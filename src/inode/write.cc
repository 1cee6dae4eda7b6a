// `write`: bytes into a file inode at an offset. Ignored files are written in the ephemeral store
// (an ignored service file is first copied there from its blob); every other file is written
// into the write buffer, from which the flush uploads it. No byte goes to the service here.

#include <fmt/format.h>

#include "inode/ll_log.h"
#include "inode/tulv_ll.h"

namespace tulv::inode {

namespace {

FsError record_missing(std::source_location where = std::source_location::current()) {
  return FsError::internal("itable lookup failed on active inode", where);
}

// Writes into an ignored file's node and gives its record the node's size; Stale when the record
// left its name meanwhile.
std::expected<std::uint32_t, FsError> write_into_node(util::ConcurrentMap<Ino, InodeRecord>& itable,
                                                      storage::EphemeralHeap& heap,
                                                      const storage::EphemeralNodePtr& node,
                                                      Ino ino, std::uint64_t offset,
                                                      std::span<const std::uint8_t> data,
                                                      WallTime now) {
  auto count = node->write_at(heap, offset, data);
  if (!count) return std::unexpected(count.error().into_ll_error());
  const std::uint64_t size = node->attr().size;
  const bool stale = itable
                         .update(ino,
                                 [&](InodeRecord& r) {
                                   if (r.detached) return true;
                                   r.attr.size = size;
                                   r.attr.mtime = now;
                                   return false;
                                 })
                         .value_or(false);
  if (stale) return std::unexpected(FsError::Stale{ino});
  return *count;
}

}  // namespace

std::expected<std::uint32_t, FsError> TulvLL::write(Ino ino, std::uint64_t offset,
                                                    std::span<const std::uint8_t> data) {
  auto span = enter_debug_span([&] {
    return log::Span::create(log::Level::Debug, "write", kLlTarget,
                             {{"offset", offset}, {"ino", ino}, {"len", data.size()}});
  });
  auto written = [&]() -> std::expected<std::uint32_t, FsError> {
    const WallTime now = wall_now();
    const bool detached =
        table_->itable().with(ino, [](const InodeRecord& r) { return r.detached; }).value_or(false);
    if (detached) return std::unexpected(FsError::Stale{ino});
    auto record = table_->itable().with(
        ino, [](const InodeRecord& r) { return std::tuple(r.backing, r.read_only, r.attr.itype); });
    if (!record) return std::unexpected(record_missing());
    auto& [backing, read_only, itype] = *record;
    if (read_only && !backing.ephemeral()) {
      return std::unexpected(FsError(data::DataError::read_only()));
    }

    // The bytes are in the node; the record takes the node's size unless it left its name.
    auto into_node = [&](const storage::EphemeralNodePtr& node) {
      return write_into_node(table_->itable(), ephemeral_->heap(), node, ino, offset, data, now);
    };
    auto into_wal = [&](bool service_file) -> std::expected<std::uint32_t, FsError> {
      auto count = file_wal()->write(ino, offset, data);
      if (!count) return std::unexpected(count.error().into_fs_error());
      // A text made from the conflict would read as the file's content again.
      if (service_file) conflicts_->remove(ino);
      const std::uint64_t end = offset + data.size();
      const bool stale = table_->itable()
                             .update(ino,
                                     [&](InodeRecord& r) {
                                       if (r.detached) return true;
                                       r.attr.mtime = now;
                                       r.attr.size = std::max(r.attr.size, end);
                                       return false;
                                     })
                             .value_or(false);
      if (stale) return std::unexpected(FsError::Stale{ino});
      return *count;
    };

    if (const auto* eph = backing.ephemeral()) return into_node(eph->node);
    if (const auto* vcs = std::get_if<InodeBacking::Vcs>(&backing.value)) {
      if (vcs->entry.tree()) {
        return std::unexpected(FsError::internal("write called on a directory inode"));
      }
      return into_wal(true);
    }
    if (backing.is_local()) {
      if (itype != InodeKind::File) {
        return std::unexpected(FsError::internal("write called on a non-file synthetic inode"));
      }
      return into_wal(false);
    }
    const auto& ignored = std::get<InodeBacking::IgnoredVcs>(backing.value);
    if (ignored.local) return into_node(ignored.local);
    if (ignored.entry.tree()) {
      return std::unexpected(FsError::internal("write called on a directory inode"));
    }
    if (ignored.entry.conflict()) {
      return std::unexpected(FsError::internal("conflicted file cannot be gitignored"));
    }
    return copy_up_and_write(ino, ignored.entry.blob()->oid, offset, data, now);
  }();
  return logged(std::move(written));
}

std::expected<std::uint32_t, FsError> TulvLL::copy_up_and_write(Ino ino, const client::Oid& oid,
                                                                std::uint64_t offset,
                                                                std::span<const std::uint8_t> data,
                                                                WallTime now) {
  auto place = resolve_org_repo(ino);
  if (!place) return std::unexpected(std::move(place.error()));
  auto content = data_->read_blob(place->first, place->second, oid);
  if (!content) return std::unexpected(FsError(std::move(content.error())));
  const std::uint16_t perm =
      table_->itable().with(ino, [](const InodeRecord& r) { return r.attr.perm; }).value_or(0644);
  const std::string& stored = **content;
  auto made = storage::EphemeralNode::new_file(
      ephemeral_->heap(), {reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()},
      perm);
  if (!made) return std::unexpected(made.error().into_ll_error());

  // Two first writes may copy at once: the copy installed first is the one both write into, so
  // neither loses its bytes.
  enum class Installed { Ours, Earlier, Stale, Absent };
  storage::EphemeralNodePtr node = *made;
  const Installed installed =
      table_->itable()
          .update(ino,
                  [&](InodeRecord& r) {
                    if (r.detached) return Installed::Stale;
                    auto* ign = std::get_if<InodeBacking::IgnoredVcs>(&r.backing.value);
                    if (ign != nullptr && ign->local) {
                      node = ign->local;
                      return Installed::Earlier;
                    }
                    r.backing = InodeBacking{
                        InodeBacking::IgnoredVcs{VcsEntry{VcsEntry::Blob{oid}}, *made}};
                    return Installed::Ours;
                  })
          .value_or(Installed::Absent);
  if (installed == Installed::Stale) return std::unexpected(FsError::Stale{ino});

  return write_into_node(table_->itable(), ephemeral_->heap(), node, ino, offset, data, now);
}

}  // namespace tulv::inode
