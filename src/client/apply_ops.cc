#include <grpcpp/support/sync_stream.h>

#include "client/vcs_client.h"

namespace tulv::client {
namespace {

using Answer = std::expected<vcs::ApplyOpsResponse, grpc::Status>;

// One attempt: one request with every operation, then the one answer.
Answer apply_ops_attempt(const CallTarget& target, const vcs::ApplyOpsRequest& request) {
  auto context = target.new_context();
  Decoded<vcs::ApplyOpsResponse> answer;
  // Replaced when a message arrives; an OK end without one keeps it.
  answer.status = missing_response_status();
  auto writer = open_writer<vcs::ApplyOpsRequest>(*target.channel, target.methods->apply_ops,
                                                  *context, answer);
  // A failed write means the call is over; Finish gives the reason.
  writer->Write(request, grpc::WriteOptions().set_last_message());
  grpc::Status status = writer->Finish();
  if (!status.ok()) return std::unexpected(attempt_status(std::move(status)));
  if (!answer.status.ok()) return std::unexpected(std::move(answer.status));
  return std::move(answer.message);
}

}  // namespace

VcsResult<vcs::ApplyOpsResponse> VcsClient::apply_ops(const ChangeId& change_id,
                                                      std::vector<vcs::Op> ops) const {
  TULV_OP_SPAN(span, "apply_ops", {"change_id", log::debug(change_id.debug_string())},
               {"repo_id", target_.repo_id}, {"op_count", ops.size()});
  CallTarget target = clone();
  // Built once: the operations (a whole file's content, perhaps) are moved in, not copied per
  // attempt; only the expected last operation id changes between attempts.
  vcs::ApplyOpsRequest request;
  request.set_repo_id(target.repo_id);
  change_id.to_wire(request.mutable_change_id());
  request.mutable_ops()->Reserve(static_cast<int>(ops.size()));
  for (auto& op : ops) request.mutable_ops()->Add(std::move(op));
  ops.clear();
  if (auto refused = unseen_.refusal(change_id, request.ops())) {
    return span.finish<vcs::ApplyOpsResponse>(std::unexpected(VcsError::stale_write(*refused)));
  }
  auto answer = retry_grpc(target.retry, *target.retry_env, target.stop, [&]() -> Answer {
    // Read for every attempt: a retry carries a value raised in the meantime.
    request.set_expected_last_op_id(last_op_id());
    return apply_ops_attempt(target, request);
  });
  if (!answer)
    return span.finish<vcs::ApplyOpsResponse>(
        std::unexpected(VcsError::write_failure(std::move(answer.error()))));
  set_last_op_id(answer->last_op_id());
  {
    std::lock_guard lock(own_ops_mu_);
    own_ops_.insert(answer->last_op_id());
    if (own_ops_.size() > kOwnOpsKept) own_ops_.erase(own_ops_.begin());
  }
  return std::move(*answer);
}

VcsResult<vcs::ApplyOpsResponse> VcsClient::create_file(const ChangeId& change_id,
                                                        std::string_view path, std::string content,
                                                        std::optional<std::uint32_t> mode) const {
  TULV_OP_SPAN(span, "create_file", {"change_id", log::debug(change_id.debug_string())},
               {"mode", log::debug(optional_debug(mode))}, {"repo_id", target_.repo_id},
               {"path", path});
  std::vector<vcs::Op> ops(1);
  auto* op = ops[0].mutable_create_file();
  op->set_path(std::string(path));
  // Setting the content member makes it present on the wire even when empty.
  op->set_data(std::move(content));
  op->set_mode(mode.value_or(kModeFile));
  return span.finish(apply_ops(change_id, std::move(ops)));
}

VcsResult<vcs::ApplyOpsResponse> VcsClient::modify_file(const ChangeId& change_id,
                                                        std::string_view path,
                                                        std::string content) const {
  TULV_OP_SPAN(span, "modify_file", {"change_id", log::debug(change_id.debug_string())},
               {"repo_id", target_.repo_id}, {"path", path});
  std::vector<vcs::Op> ops(1);
  auto* op = ops[0].mutable_modify_file();
  op->set_path(std::string(path));
  op->set_data(std::move(content));
  return span.finish(apply_ops(change_id, std::move(ops)));
}

VcsResult<vcs::ApplyOpsResponse> VcsClient::delete_path(const ChangeId& change_id,
                                                        std::string_view path,
                                                        bool recursive) const {
  TULV_OP_SPAN(span, "delete_path", {"change_id", log::debug(change_id.debug_string())},
               {"recursive", recursive}, {"repo_id", target_.repo_id}, {"path", path});
  std::vector<vcs::Op> ops(1);
  auto* op = ops[0].mutable_delete_path();
  op->set_path(std::string(path));
  op->set_recursive(recursive);
  return span.finish(apply_ops(change_id, std::move(ops)));
}

VcsResult<vcs::ApplyOpsResponse> VcsClient::move_path(const ChangeId& change_id,
                                                      std::string_view from_path,
                                                      std::string_view to_path) const {
  TULV_OP_SPAN(span, "move_path", {"change_id", log::debug(change_id.debug_string())},
               {"repo_id", target_.repo_id}, {"from_path", from_path}, {"to_path", to_path});
  std::vector<vcs::Op> ops(1);
  auto* op = ops[0].mutable_move_path();
  op->set_from_path(std::string(from_path));
  op->set_to_path(std::string(to_path));
  return span.finish(apply_ops(change_id, std::move(ops)));
}

VcsResult<vcs::ApplyOpsResponse> VcsClient::set_symlink(const ChangeId& change_id,
                                                        std::string_view path,
                                                        std::string_view target) const {
  TULV_OP_SPAN(span, "set_symlink", {"change_id", log::debug(change_id.debug_string())},
               {"repo_id", target_.repo_id}, {"path", path}, {"target", target});
  std::vector<vcs::Op> ops(1);
  auto* op = ops[0].mutable_set_symlink();
  op->set_path(std::string(path));
  op->set_target(std::string(target));
  return span.finish(apply_ops(change_id, std::move(ops)));
}

VcsResult<vcs::ApplyOpsResponse> VcsClient::set_mode(const ChangeId& change_id,
                                                     std::string_view path,
                                                     std::uint32_t mode) const {
  TULV_OP_SPAN(span, "set_mode", {"change_id", log::debug(change_id.debug_string())},
               {"repo_id", target_.repo_id}, {"path", path}, {"mode", mode});
  std::vector<vcs::Op> ops(1);
  auto* op = ops[0].mutable_set_mode();
  op->set_path(std::string(path));
  op->set_mode(mode);
  return span.finish(apply_ops(change_id, std::move(ops)));
}

}  // namespace tulv::client
