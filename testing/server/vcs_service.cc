/*
 * Serves the unary calls and the client-streamed ApplyOps by translating between protobuf messages
 * and the in-memory model. A handler first passes admission, which yields a status only when the
 * call must end there, then finds its repository, converts the ids, calls the repository and
 * copies the result into the response. The first failure ends the handler, and model errors become
 * gRPC statuses on the way out. GetCommit and ListTree also have streamed wrappers that call the
 * ordinary handlers, so admission still happens once. The handlers share the model, the controls
 * and the stopping flag that shutdown sets.
 */
#include "testing/server/vcs_service.h"

#include <fmt/format.h>

#include "testing/server/proto_convert.h"

namespace tulv::test_server {

// The code is cast, not mapped, so the numbers behind `error.code` have to agree with
// grpc::StatusCode. A new model code needs the number of the gRPC status it should produce.
grpc::Status to_status(const ModelError& error) {
  return grpc::Status(static_cast<grpc::StatusCode>(error.code), error.message);
}

// Ownership of the model and the controls is shared with the caller, so both outlive the service's
// last call. Neither may be null, as the methods use them without a check.
VcsService::VcsService(std::shared_ptr<Model> model, std::shared_ptr<TestControls> controls,
                       std::string api_key)
    : model_(std::move(model)), controls_(std::move(controls)), api_key_(std::move(api_key)) {}

void VcsService::stop() {
  // Set before the controls shut down: a call released from its wait must already see the flag in
  // `admit`, or it would answer CANCELLED instead of UNAVAILABLE.
  stopping_ = true;
  controls_->shut_down();
}

// An empty optional means the call goes on; a returned status, even one the fault script chose, is
// the final answer and the handler must pass it on unchanged.
std::optional<grpc::Status> VcsService::admit(grpc::ServerContext* ctx, const std::string& method,
                                              Requests requests) {
  CallRecord record;
  record.method = method;
  std::string authorization;
  // Metadata keys and values are string_refs without a terminating zero, so they are copied by
  // size. If a client sends several authorization entries, the last one visited counts.
  for (const auto& [key, value] : ctx->client_metadata()) {
    std::string k(key.data(), key.size());
    std::string v(value.data(), value.size());
    // Has to come before the emplace below, which moves `v` away.
    if (k == "authorization") authorization = v;
    record.metadata.emplace(std::move(k), std::move(v));
  }
  record.requests = std::move(requests);
  // Logged before anything can refuse the call, so a test also finds the calls that were
  // cancelled, unauthenticated or failed by script.
  controls_->log_call(std::move(record));
  // The standing delay stands for the distance to the service, which every call crosses.
  auto cancelled = [ctx] { return ctx->IsCancelled(); };
  bool waited = controls_->wait_standing_delay(cancelled);
  // Tested before `waited`, because shutdown may also cut the wait short and should then read as
  // UNAVAILABLE. It applies after a full wait too, which is how calls arriving after `stop` are
  // turned away.
  if (stopping_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is stopping");
  if (!waited) return grpc::Status::CANCELLED;
  // The comparison is exact: with the key "k" only "Bearer k" passes, not "bearer k" or "k". A
  // missing header leaves the string empty, which cannot match because the expected text starts
  // with "Bearer ".
  if (authorization != "Bearer " + api_key_) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid or missing api key");
  }
  // Runs last, so a call with a bad credential never reaches the script and cannot use up a fault
  // planned for a later call.
  return controls_->run_script(method, cancelled);
}

// The handler gets a shared pointer, which keeps the repository alive until the call ends. The id
// is quoted in the error so that an empty one is still visible.
ModelResult<std::shared_ptr<Repository>> VcsService::repository(const std::string& repo_id) const {
  std::shared_ptr<Repository> repo = model_->find_by_id(repo_id);
  if (!repo) {
    return model_error(ModelCode::NotFound, fmt::format("repository not found: '{}'", repo_id));
  }
  return repo;
}

grpc::Status VcsService::GetChange(grpc::ServerContext* ctx, const vcs::GetChangeRequest* req,
                                   vcs::GetChangeResponse* resp) {
  if (auto st = admit_one(ctx, "GetChange", *req)) return *st;
  auto repo = repository(req->repo_id());
  if (!repo) return to_status(repo.error());
  // Presence is passed separately because the getter of an unset message field returns a default
  // instance, which alone would not show that the field is missing. The last argument is the
  // field's name.
  auto id = change_key_from(req->change_id(), req->has_change_id(), "change_id");
  if (!id) return to_status(id.error());
  // Both an absent flag and an explicit false ask for no file list.
  auto change = (*repo)->get_change(*id, req->has_include_files() && req->include_files());
  if (!change) return to_status(change.error());
  // The change record names its commit by id only, while the response needs the commit itself,
  // hence the second lookup.
  auto commit = (*repo)->get_commit(change->commit);
  if (!commit) return to_status(commit.error());
  to_proto(*change, *commit, resp->mutable_change());
  for (const std::string& f : change->files) resp->add_files(f);
  // Conflicts are sent whether or not the file list was asked for.
  for (const ConflictRecord& c : change->conflicts) {
    vcs::ConflictInfo* info = resp->add_conflicts();
    info->set_path(c.path);
    for (const ObjectId& a : c.adds) to_proto(a, info->add_adds());
    for (const ObjectId& r : c.removes) to_proto(r, info->add_removes());
  }
  return grpc::Status::OK;
}

// StreamedGetCommit runs this same handler, so the admission check belongs here and not in the
// wrapper.
grpc::Status VcsService::GetCommit(grpc::ServerContext* ctx, const vcs::GetCommitRequest* req,
                                   vcs::GetCommitResponse* resp) {
  if (auto st = admit_one(ctx, "GetCommit", *req)) return *st;
  auto repo = repository(req->repo_id());
  if (!repo) return to_status(repo.error());
  auto id = object_id_from(req->commit_oid(), req->has_commit_oid(), "commit_oid");
  if (!id) return to_status(id.error());
  auto commit = (*repo)->get_commit(*id);
  if (!commit) return to_status(commit.error());
  to_proto(*commit, resp->mutable_commit());
  return grpc::Status::OK;
}

grpc::Status VcsService::GetXattrs(grpc::ServerContext* ctx, const vcs::GetXattrsRequest* req,
                                   vcs::GetXattrsResponse* resp) {
  if (auto st = admit_one(ctx, "GetXattrs", *req)) return *st;
  auto repo = repository(req->repo_id());
  if (!repo) return to_status(repo.error());
  // The lookup returns plain pairs and no error, so nothing after the repository check can fail
  // this call.
  for (auto& [name, value] : (*repo)->get_xattrs(req->path())) {
    (*resp->mutable_xattrs())[name] = value;
  }
  return grpc::Status::OK;
}

grpc::Status VcsService::SetXattrs(grpc::ServerContext* ctx, const vcs::SetXattrsRequest* req,
                                   vcs::SetXattrsResponse* resp) {
  if (auto st = admit_one(ctx, "SetXattrs", *req)) return *st;
  auto repo = repository(req->repo_id());
  if (!repo) return to_status(repo.error());
  // All entries are checked and gathered before the model is touched, so one empty name rejects
  // the whole request and leaves earlier entries unapplied.
  std::vector<XattrUpdate> updates;
  for (const vcs::XattrEntry& e : req->entries()) {
    if (e.name().empty()) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "xattr name is empty");
    }
    // An entry without a value becomes nullopt, which stays distinct from a value that is present
    // but empty.
    updates.push_back({e.name(), e.has_value() ? std::optional(e.value()) : std::nullopt});
  }
  for (std::string& name : (*repo)->set_xattrs(req->path(), updates)) resp->add_removed(name);
  return grpc::Status::OK;
}

grpc::Status VcsService::ClearXattrs(grpc::ServerContext* ctx, const vcs::ClearXattrsRequest* req,
                                     vcs::ClearXattrsResponse* resp) {
  if (auto st = admit_one(ctx, "ClearXattrs", *req)) return *st;
  auto repo = repository(req->repo_id());
  if (!repo) return to_status(repo.error());
  resp->set_cleared((*repo)->clear_xattrs(req->path()));
  return grpc::Status::OK;
}

grpc::Status VcsService::ResolveRef(grpc::ServerContext* ctx, const vcs::ResolveRefRequest* req,
                                    vcs::ResolveRefResponse* resp) {
  if (auto st = admit_one(ctx, "ResolveRef", *req)) return *st;
  auto repo = repository(req->repo_id());
  if (!repo) return to_status(repo.error());
  auto ref = (*repo)->resolve_ref(req->ref_name());
  if (!ref) return to_status(ref.error());
  to_proto(*ref, resp->mutable_ref());
  return grpc::Status::OK;
}

grpc::Status VcsService::ListRefs(grpc::ServerContext* ctx, const vcs::ListRefsRequest* req,
                                  vcs::ListRefsResponse* resp) {
  if (auto st = admit_one(ctx, "ListRefs", *req)) return *st;
  auto repo = repository(req->repo_id());
  if (!repo) return to_status(repo.error());
  // An absent start_after is kept apart from an empty one. An unset page message reads as its
  // default values, and their meaning is left to `list_refs`.
  auto page = (*repo)->list_refs(
      req->prefix(), req->has_start_after() ? std::optional(req->start_after()) : std::nullopt,
      req->page().page_size(), req->page().page_token());
  if (!page) return to_status(page.error());
  for (const RefRecord& r : page->items) to_proto(r, resp->add_refs());
  resp->set_next_page_token(page->next_token);
  return grpc::Status::OK;
}

grpc::Status VcsService::CreateChange(grpc::ServerContext* ctx, const vcs::CreateChangeRequest* req,
                                      vcs::CreateChangeResponse* resp) {
  if (auto st = admit_one(ctx, "CreateChange", *req)) return *st;
  auto repo = repository(req->repo_id());
  if (!repo) return to_status(repo.error());
  std::vector<ObjectId> parents;
  for (const vcs::Oid& p : req->parent_oids()) {
    // Elements of a repeated field are present by definition, hence the constant true. The first
    // bad parent ends the call before any change is created.
    auto id = object_id_from(p, true, "parent_oids");
    if (!id) return to_status(id.error());
    parents.push_back(*id);
  }
  // A nullopt message tells the model that none was given, which is not the same as an empty
  // message.
  auto change = (*repo)->create_change(
      parents, req->has_message() ? std::optional(req->message()) : std::nullopt);
  if (!change) return to_status(change.error());
  auto commit = (*repo)->get_commit(change->commit);
  if (!commit) return to_status(commit.error());
  to_proto(*change, *commit, resp->mutable_change());
  return grpc::Status::OK;
}

grpc::Status VcsService::SnapshotChange(grpc::ServerContext* ctx,
                                        const vcs::SnapshotChangeRequest* req,
                                        vcs::SnapshotChangeResponse* resp) {
  if (auto st = admit_one(ctx, "SnapshotChange", *req)) return *st;
  auto repo = repository(req->repo_id());
  if (!repo) return to_status(repo.error());
  auto id = change_key_from(req->change_id(), req->has_change_id(), "change_id");
  if (!id) return to_status(id.error());
  // Without an expected op id the caller states no expectation. A zero that was sent explicitly is
  // still passed on as a real one.
  auto snap = (*repo)->snapshot(
      *id,
      req->has_expected_last_op_id() ? std::optional(req->expected_last_op_id()) : std::nullopt,
      req->has_message() ? std::optional(req->message()) : std::nullopt);
  if (!snap) return to_status(snap.error());
  to_proto(snap->change, resp->mutable_change_id());
  to_proto(snap->commit, resp->mutable_commit_oid());
  resp->set_evolog_id(snap->evolog_id);
  resp->set_compacted_through_op_id(snap->compacted_through_op_id);
  to_proto(snap->tree, resp->mutable_root_tree_oid());
  return grpc::Status::OK;
}

grpc::Status VcsService::CreateBookmark(grpc::ServerContext* ctx,
                                        const vcs::CreateBookmarkRequest* req,
                                        vcs::CreateBookmarkResponse* resp) {
  if (auto st = admit_one(ctx, "CreateBookmark", *req)) return *st;
  auto repo = repository(req->repo_id());
  if (!repo) return to_status(repo.error());
  auto commit = object_id_from(req->commit_oid(), req->has_commit_oid(), "commit_oid");
  if (!commit) return to_status(commit.error());
  auto ref = (*repo)->create_bookmark(req->bookmark_name(), *commit);
  if (!ref) return to_status(ref.error());
  to_proto(*ref, resp->mutable_bookmark());
  return grpc::Status::OK;
}

grpc::Status VcsService::MoveBookmark(grpc::ServerContext* ctx, const vcs::MoveBookmarkRequest* req,
                                      vcs::MoveBookmarkResponse* resp) {
  if (auto st = admit_one(ctx, "MoveBookmark", *req)) return *st;
  auto repo = repository(req->repo_id());
  if (!repo) return to_status(repo.error());
  auto commit = object_id_from(req->commit_oid(), req->has_commit_oid(), "commit_oid");
  if (!commit) return to_status(commit.error());
  // The expected sequence number goes in without a presence check, so an unset field counts as its
  // default value and not as "no expectation".
  auto ref = (*repo)->move_bookmark(req->bookmark_name(), req->expected_update_seq(), *commit);
  if (!ref) return to_status(ref.error());
  to_proto(*ref, resp->mutable_bookmark());
  return grpc::Status::OK;
}

grpc::Status VcsService::ApplyOps(grpc::ServerContext* ctx,
                                  grpc::ServerReader<vcs::ApplyOpsRequest>* reader,
                                  vcs::ApplyOpsResponse* resp) {
  // One call is one batch: every message's operations, applied to the change the first one names.
  std::vector<vcs::ApplyOpsRequest> messages;
  // The stream is drained before admission so that the log record can hold every message of the
  // call. The same object is read into again after each move.
  vcs::ApplyOpsRequest message;
  while (reader->Read(&message)) messages.push_back(std::move(message));
  Requests logged;
  // Copies are logged because the messages themselves are still needed below; they are skipped
  // when recording is off.
  if (controls_->record_requests()) {
    for (const auto& m : messages) logged.push_back(std::make_shared<vcs::ApplyOpsRequest>(m));
  }
  if (auto st = admit(ctx, "ApplyOps", std::move(logged))) return *st;
  // Checked after admission, so an empty call is still logged and needs a credential. It also
  // guards `front()` below, which requires at least one message.
  if (messages.empty()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "ApplyOps received no request");
  }
  // The repository, the change and the expected op id are read from this message alone; later
  // messages contribute only their operations.
  const vcs::ApplyOpsRequest& first = messages.front();
  auto repo = repository(first.repo_id());
  if (!repo) return to_status(repo.error());
  auto id = change_key_from(first.change_id(), first.has_change_id(), "change_id");
  if (!id) return to_status(id.error());
  // Every operation is converted before any is applied, so one that cannot be converted leaves the
  // change untouched. Three messages with 2, 0 and 3 operations give one batch of five, in arrival
  // order.
  std::vector<FileOp> ops;
  for (const auto& m : messages) {
    for (const vcs::Op& op : m.ops()) {
      auto converted = file_op_from(op);
      if (!converted) return to_status(converted.error());
      ops.push_back(std::move(*converted));
    }
  }
  auto applied = (*repo)->apply_ops(
      *id,
      first.has_expected_last_op_id() ? std::optional(first.expected_last_op_id()) : std::nullopt,
      ops);
  if (!applied) return to_status(applied.error());
  to_proto(applied->change, resp->mutable_change_id());
  resp->set_previous_last_op_id(applied->previous_last_op_id);
  resp->set_last_op_id(applied->last_op_id);
  resp->set_applied_ops_count(applied->applied_ops);
  // Asked only after the batch was applied, so the client sees a failure although the operations
  // took effect. That lets a test exercise a retry against a change whose last op id has already
  // moved.
  if (controls_->take_lost_answer("ApplyOps")) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection dropped before the answer");
  }
  return grpc::Status::OK;
}

grpc::Status VcsService::ListChanges(grpc::ServerContext* ctx, const vcs::ListChangesRequest* req,
                                     vcs::ListChangesResponse* resp) {
  if (auto st = admit_one(ctx, "ListChanges", *req)) return *st;
  auto repo = repository(req->repo_id());
  if (!repo) return to_status(repo.error());
  auto from = object_id_from(req->from_commit_oid(), req->has_from_commit_oid(), "from_commit_oid");
  if (!from) return to_status(from.error());
  auto page = (*repo)->list_changes(*from, req->page().page_size(), req->page().page_token());
  if (!page) return to_status(page.error());
  for (const ChangeRecord& c : page->items) {
    // Each change needs its own commit lookup. If one fails, the entries already added are lost,
    // since gRPC sends no response message with an error status.
    auto commit = (*repo)->get_commit(c.commit);
    if (!commit) return to_status(commit.error());
    to_proto(c, *commit, resp->add_changes());
  }
  resp->set_next_page_token(page->next_token);
  return grpc::Status::OK;
}

grpc::Status VcsService::StreamedGetCommit(
    grpc::ServerContext* ctx,
    grpc::ServerUnaryStreamer<vcs::GetCommitRequest, vcs::GetCommitResponse>* stream) {
  // The plain method name is passed, not "StreamedGetCommit", so that an omitted answer is looked
  // up under the name used for admission.
  return serve_streamed(ctx, "GetCommit", stream, &VcsService::GetCommit);
}

grpc::Status VcsService::StreamedListTree(
    grpc::ServerContext* ctx,
    grpc::ServerUnaryStreamer<vcs::ListTreeRequest, vcs::ListTreeResponse>* stream) {
  // Works as StreamedGetCommit does: the wrapper reads and writes the messages, and `ListTree`
  // decides the status.
  return serve_streamed(ctx, "ListTree", stream, &VcsService::ListTree);
}

grpc::Status VcsService::ListTree(grpc::ServerContext* ctx, const vcs::ListTreeRequest* req,
                                  vcs::ListTreeResponse* resp) {
  if (auto st = admit_one(ctx, "ListTree", *req)) return *st;
  auto repo = repository(req->repo_id());
  if (!repo) return to_status(repo.error());
  auto tree = object_id_from(req->tree_oid(), req->has_tree_oid(), "tree_oid");
  if (!tree) return to_status(tree.error());
  auto page = (*repo)->list_tree(*tree, req->page().page_size(), req->page().page_token());
  if (!page) return to_status(page.error());
  for (const TreeItem& item : page->items) to_proto(item, resp->add_entries());
  // The token comes from the model unchanged, and a client hands it back in the page message to
  // get the following entries.
  resp->set_next_page_token(page->next_token);
  return grpc::Status::OK;
}

}  // namespace tulv::test_server
