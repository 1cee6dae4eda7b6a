/*
 * Translates between protobuf messages and the model's plain values in both directions. Incoming
 * ids are checked for presence and length and incoming operations become `FileOp` alternatives,
 * with failures reported as InvalidArgument; whether an id or path exists is left to the model.
 * Outgoing overloads fill a message supplied by the caller, and the larger ones are built from the
 * small ones for ids and times. Repeated fields are appended to, so the caller must pass a fresh
 * or cleared message.
 */
#include "testing/server/proto_convert.h"

#include <fmt/format.h>

#include <type_traits>

namespace tulv::test_server {

namespace {

// Shared by the create and modify operations. A blob id takes precedence over inline data; when
// neither is present the result is a default `FileContent`, not an error.
ModelResult<FileContent> content_from(bool has_blob, const vcs::Oid& blob, bool has_data,
                                      const std::string& data) {
  FileContent content;
  if (has_blob) {
    // Presence is already known here, so only the length check can fail.
    auto id = object_id_from(blob, true, "blob_oid");
    if (!id) return std::unexpected(id.error());
    content.blob = *id;
  } else if (has_data) {
    content.data = data;
  }
  return content;
}

}  // namespace

// `present` is passed separately because a protobuf getter returns a default message for an absent
// field, which would otherwise be reported as a wrong length of 0. A 20-byte value for "change_id"
// gives "change_id must hold 16 bytes, got 20".
ModelResult<ChangeKey> change_key_from(const vcs::ChangeId& message, bool present,
                                       const std::string& field) {
  if (!present) return model_error(ModelCode::InvalidArgument, field + " is required");
  auto key = change_key_from_bytes(message.value());
  if (!key) {
    return model_error(ModelCode::InvalidArgument,
                       fmt::format("{} must hold 16 bytes, got {}", field, message.value().size()));
  }
  return *key;
}

ModelResult<ObjectId> object_id_from(const vcs::Oid& message, bool present,
                                     const std::string& field) {
  if (!present) return model_error(ModelCode::InvalidArgument, field + " is required");
  auto id = object_id_from_bytes(message.value());
  if (!id) {
    return model_error(ModelCode::InvalidArgument,
                       fmt::format("{} must hold 20 bytes, got {}", field, message.value().size()));
  }
  return *id;
}

void to_proto(const ObjectId& id, vcs::Oid* out) { out->set_value(std::string(as_bytes(id))); }

void to_proto(const ChangeKey& id, vcs::ChangeId* out) {
  out->set_value(std::string(as_bytes(id)));
}

void to_proto(std::int64_t seconds, vcs::Timestamp* out) { out->set_seconds(seconds); }

void to_proto(const CommitRecord& commit, vcs::Commit* out) {
  to_proto(commit.id, out->mutable_oid());
  to_proto(commit.object.tree, out->mutable_tree_oid());
  // Parent order is kept; it matters because `Repository::create_change` takes its files from the
  // first parent.
  for (const ObjectId& p : commit.object.parents) to_proto(p, out->add_parent_oids());
  out->set_author_name(commit.object.author_name);
  out->set_author_email(commit.object.author_email);
  to_proto(commit.object.author_time, out->mutable_author_time());
  out->set_committer_name(commit.object.committer_name);
  out->set_committer_email(commit.object.committer_email);
  to_proto(commit.object.committer_time, out->mutable_committer_time());
  out->set_message(commit.object.message);
  out->set_has_conflicts(commit.has_conflicts);
}

// `commit` must be the record stored under `change.commit`: the id comes from the one and the
// embedded commit from the other, and nothing here compares them.
void to_proto(const ChangeRecord& change, const CommitRecord& commit, vcs::Change* out) {
  to_proto(change.id, out->mutable_id());
  to_proto(change.commit, out->mutable_current_commit_oid());
  to_proto(change.created_at, out->mutable_created_at());
  to_proto(change.updated_at, out->mutable_updated_at());
  out->set_last_op_id(change.last_op_id);
  // Derived from the change's own conflict list, while the embedded commit carries the flag stored
  // with its record. `Repository` updates that flag whenever it sets conflicts or takes a
  // snapshot, so the two agree.
  out->set_is_conflicted(!change.conflicts.empty());
  to_proto(commit, out->mutable_current_commit());
  for (const ChangeKey& p : change.parent_changes) to_proto(p, out->add_parent_change_ids());
}

void to_proto(const RefRecord& ref, vcs::RefInfo* out) {
  out->set_ref_name(ref.name);
  to_proto(ref.target, out->mutable_target_oid());
  // The kind follows from the name prefix alone, and the full name is sent: "refs/heads/main" is a
  // bookmark, "refs/tags/v1" is OTHER.
  out->set_kind(ref.name.starts_with("refs/heads/") ? vcs::REF_KIND_BOOKMARK : vcs::REF_KIND_OTHER);
  out->set_update_seq(ref.update_seq);
  to_proto(ref.updated_at, out->mutable_updated_at());
  // The field stays absent, rather than present and empty, when the ref has no change.
  if (ref.change) to_proto(*ref.change, out->mutable_change_id());
}

void to_proto(const RefRecord& ref, vcs::BookmarkInfo* out) {
  std::string_view name = ref.name;
  // The prefix is 11 characters long, so "refs/heads/main" becomes "main". A name without it is
  // passed on whole.
  if (name.starts_with("refs/heads/")) name.remove_prefix(11);
  out->set_bookmark_name(std::string(name));
  to_proto(ref.target, out->mutable_commit_oid());
  out->set_update_seq(ref.update_seq);
  to_proto(ref.updated_at, out->mutable_updated_at());
}

void to_proto(const TreeItem& item, vcs::TreeEntry* out) {
  out->set_name(item.name);
  out->set_mode(item.mode);
  // Only trees and symlinks have a kind of their own. Other modes are reported as FILE, and a
  // reader tells them apart by the mode field set above.
  switch (item.mode) {
    case kModeTree:
      out->set_kind(vcs::TREE_ENTRY_KIND_TREE);
      break;
    case kModeSymlink:
      out->set_kind(vcs::TREE_ENTRY_KIND_SYMLINK);
      break;
    default:
      out->set_kind(vcs::TREE_ENTRY_KIND_FILE);
  }
  to_proto(item.id, out->mutable_target_oid());
  out->set_size_bytes(item.size);
  out->set_symlink_target(item.symlink_target);
}

void to_proto(const OpEventRecord& event, vcs::OpEvent* out) {
  to_proto(event.change, out->mutable_change_id());
  out->set_op_id(event.op_id);
  to_proto(event.created_at, out->mutable_created_at());
  for (const Invalidation& inv : event.invalidations) {
    vcs::FsInvalidation* f = out->add_invalidations();
    f->set_path(inv.path);
    f->set_recursive(inv.recursive);
  }
}

void to_proto(const EvoEventRecord& event, vcs::EvoLogEvent* out) {
  out->set_id(event.id);
  to_proto(event.change, out->mutable_change_id());
  to_proto(event.commit, out->mutable_commit_oid());
  to_proto(event.created_at, out->mutable_created_at());
}

// Copies the fields of whichever operation is set into the matching model type. Only blob ids are
// checked, so a blob id of the wrong length is the one failure; paths and modes pass through as
// received.
ModelResult<FileOp> file_op_from(const vcs::Op& op) {
  switch (op.op_case()) {
    case vcs::Op::kCreateFile: {
      const auto& o = op.create_file();
      // For a oneof, the case tells inline data that is empty but set from data that is not set.
      auto content = content_from(o.has_blob_oid(), o.blob_oid(),
                                  o.content_case() == vcs::CreateFileOp::kData, o.data());
      if (!content) return std::unexpected(content.error());
      return CreateFile{o.path(), std::move(*content), o.mode()};
    }
    case vcs::Op::kModifyFile: {
      const auto& o = op.modify_file();
      auto content = content_from(o.has_blob_oid(), o.blob_oid(),
                                  o.content_case() == vcs::ModifyFileOp::kData, o.data());
      if (!content) return std::unexpected(content.error());
      return ModifyFile{o.path(), std::move(*content)};
    }
    case vcs::Op::kDeletePath:
      return DeletePath{op.delete_path().path(), op.delete_path().recursive()};
    case vcs::Op::kMovePath:
      return MovePath{op.move_path().from_path(), op.move_path().to_path()};
    case vcs::Op::kSetMode:
      return SetMode{op.set_mode().path(), op.set_mode().mode()};
    case vcs::Op::kSetSymlink:
      return SetSymlink{op.set_symlink().path(), op.set_symlink().target()};
    case vcs::Op::OP_NOT_SET:
      break;
  }
  // Reached when no operation is set, which is also how protobuf presents an operation field this
  // build does not know. The model receives an `EmptyOp` to judge, not an error from here.
  return EmptyOp{};
}

// The inverse of `file_op_from`. An `EmptyOp` matches no branch, so the message keeps no operation
// set and reads back as `EmptyOp`. A new `FileOp` alternative needs its own branch here, or it
// would be turned into an empty operation without a compile error.
vcs::Op to_proto(const FileOp& op) {
  vcs::Op out;
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, CreateFile>) {
          auto* c = out.mutable_create_file();
          c->set_path(o.path);
          if (o.content.blob) {
            to_proto(*o.content.blob, c->mutable_blob_oid());
          } else {
            // Setting the data selects that oneof case even for an empty string, so an empty file
            // is sent as explicit empty content.
            c->set_data(o.content.data);
          }
          c->set_mode(o.mode);
        } else if constexpr (std::is_same_v<T, ModifyFile>) {
          auto* m = out.mutable_modify_file();
          m->set_path(o.path);
          if (o.content.blob) {
            to_proto(*o.content.blob, m->mutable_blob_oid());
          } else {
            m->set_data(o.content.data);
          }
        } else if constexpr (std::is_same_v<T, DeletePath>) {
          out.mutable_delete_path()->set_path(o.path);
          out.mutable_delete_path()->set_recursive(o.recursive);
        } else if constexpr (std::is_same_v<T, MovePath>) {
          out.mutable_move_path()->set_from_path(o.from_path);
          out.mutable_move_path()->set_to_path(o.to_path);
        } else if constexpr (std::is_same_v<T, SetSymlink>) {
          out.mutable_set_symlink()->set_path(o.path);
          out.mutable_set_symlink()->set_target(o.target);
        } else if constexpr (std::is_same_v<T, SetMode>) {
          out.mutable_set_mode()->set_path(o.path);
          out.mutable_set_mode()->set_mode(o.mode);
        }
      },
      op);
  return out;
}

}  // namespace tulv::test_server
