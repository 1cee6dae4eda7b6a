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
std::expected<std::uint32_t, FsError> write_into_node(Itable& itable, storage::EphemeralHeap& heap,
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

FsError TulvLL::wal_failure(Ino ino, const storage::WalError& error) {
  if (storage::WriteWal::entry_went(error)) return FsError::Stale{ino};
  return error.into_fs_error();
}

namespace {

// A write that found its file removed from its name after its bytes went into the buffer: they
// go again, so that nothing of the refused write is ever uploaded.
FsError refuse_written(storage::WriteWal& wal, Ino ino) {
  wal.remove(ino);
  return FsError::Stale{ino};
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
      if (!count) return std::unexpected(wal_failure(ino, count.error()));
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
      if (stale) return std::unexpected(refuse_written(*file_wal(), ino));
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
    auto copy = local_copy(ino, *ignored.entry.blob());
    if (!copy) return std::unexpected(std::move(copy.error()));
    return into_node(*copy);
  }();
  return logged(std::move(written));
}

std::expected<void, FsError> TulvLL::replace(const InodeRef& inode,
                                             std::span<const std::uint8_t> data) {
  const Ino ino = inode.ino();
  auto span = enter_debug_span([&] {
    return log::Span::create(log::Level::Debug, "replace", kLlTarget,
                             {{"ino", ino}, {"len", data.size()}});
  });
  auto replaced = [&]() -> std::expected<void, FsError> {
    if (!is_repo_interior(ino)) return std::unexpected(FsError::NotRepoInterior{ino});
    auto record = table_->itable().with(ino, [](const InodeRecord& r) {
      return std::tuple(r.backing, r.read_only, r.attr.itype, r.detached);
    });
    if (!record) return std::unexpected(record_missing());
    auto& [backing, read_only, itype, detached] = *record;
    if (detached) return std::unexpected(FsError::Stale{ino});
    if (read_only && !backing.ephemeral()) {
      return std::unexpected(FsError(data::DataError::read_only()));
    }
    const auto* vcs = std::get_if<InodeBacking::Vcs>(&backing.value);
    const bool service_file = vcs != nullptr && !vcs->entry.tree();
    const bool new_file = backing.is_local() && itype == InodeKind::File;
    if (!service_file && !new_file) {
      // Ignored content is never uploaded: nobody can see the two steps apart. Directories
      // and links fail in `truncate` as they always have.
      if (auto cut = truncate(inode, 0); !cut) return cut;
      if (data.empty()) return {};
      if (auto w = write(ino, 0, data); !w) return std::unexpected(std::move(w.error()));
      return {};
    }
    if (auto put = file_wal()->replace(ino, data); !put) {
      return std::unexpected(wal_failure(ino, put.error()));
    }
    // A text made from the conflict would read as the file's content again.
    if (service_file) conflicts_->remove(ino);
    const WallTime now = wall_now();
    const bool stale = table_->itable()
                           .update(ino,
                                   [&](InodeRecord& r) {
                                     if (r.detached) return true;
                                     r.attr.size = data.size();
                                     r.attr.mtime = now;
                                     return false;
                                   })
                           .value_or(false);
    if (stale) return std::unexpected(refuse_written(*file_wal(), ino));
    return {};
  }();
  return logged(std::move(replaced));
}

struct TulvLL::CopyUpGate {
  std::mutex mu;            // held across one copy-up of the inode, blob read included
  std::uint64_t users = 0;  // callers at the gate; changed under `copy_up_gates_`' entry lock
};

std::expected<storage::EphemeralNodePtr, FsError> TulvLL::local_copy(Ino ino,
                                                                     const VcsEntry::Blob& blob) {
  std::shared_ptr<CopyUpGate> gate = copy_up_gates_.upsert(
      ino, [] { return std::make_shared<CopyUpGate>(); },
      [](std::shared_ptr<CopyUpGate>& g) {
        ++g->users;
        return g;
      });
  std::unique_lock lock(gate->mu);
  // Leaves the gate, and the map once nobody else waits at it.
  struct Leave {
    TulvLL* ll;
    Ino ino;
    std::unique_lock<std::mutex>& lock;
    ~Leave() {
      lock.unlock();
      ll->copy_up_gates_.update(ino, [](std::shared_ptr<CopyUpGate>& g) { --g->users; });
      auto gone = ll->copy_up_gates_.take_if(
          ino, [](const std::shared_ptr<CopyUpGate>& g) { return g->users == 0; });
    }
  } leave{this, ino, lock};

  // A copy made while this caller waited is the one to change.
  enum class Found { Stale, Copy, None };
  storage::EphemeralNodePtr existing;
  const Found found = table_->itable()
                          .with(ino,
                                [&](const InodeRecord& r) {
                                  if (r.detached) return Found::Stale;
                                  const auto* ign =
                                      std::get_if<InodeBacking::IgnoredVcs>(&r.backing.value);
                                  if (ign == nullptr || !ign->local) return Found::None;
                                  existing = ign->local;
                                  return Found::Copy;
                                })
                          .value_or(Found::None);
  if (found == Found::Stale) return std::unexpected(FsError::Stale{ino});
  if (found == Found::Copy) return existing;

  auto location = resolve_repo_location(ino);
  if (!location) return std::unexpected(std::move(location.error()));
  auto content = data_->read_blob(location->org, location->repo, blob.oid, blob.size);
  if (!content) return std::unexpected(FsError(std::move(content.error())));
  const std::uint16_t perm =
      table_->itable().with(ino, [](const InodeRecord& r) { return r.attr.perm; }).value_or(0644);
  const std::string& stored = **content;
  auto made = storage::EphemeralNode::new_file(
      ephemeral_->heap(), {reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()},
      perm);
  if (!made) return std::unexpected(made.error().into_ll_error());
  storage::EphemeralNodePtr node = std::move(*made);

  std::optional<InodeBacking> replaced;
  const bool stale =
      table_->itable()
          .update(ino,
                  [&](InodeRecord& r) {
                    if (r.detached) return true;
                    replaced = std::exchange(
                        r.backing, InodeBacking{InodeBacking::IgnoredVcs{VcsEntry{blob}, node}});
                    return false;
                  })
          .value_or(false);
  replaced.reset();
  if (stale) return std::unexpected(FsError::Stale{ino});

  const auto [dir, name] = split_child_path(location->path);
  auto parent = ephemeral_->ensure_parents(location->org, location->repo, dir);
  auto put = parent ? (*parent)->insert_child(name, node)
                    : std::expected<void, storage::EphemeralHeapError>(
                          std::unexpected(std::move(parent.error())));
  if (!put) {
    TULV_ERROR(kLlTarget, "failed to add ephemeral child",
               {"e", log::debug(put.error().debug_string())});
  }
  return node;
}

}  // namespace tulv::inode
