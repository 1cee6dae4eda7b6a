#pragma once

// Conversions between the protocol's messages and the model's values, with the checks the service
// makes on ids it receives.

#include <string>
#include <vector>

#include "testing/server/file_ops.h"
#include "testing/server/model_error.h"
#include "testing/server/repository.h"
#include "tulv/vcs.pb.h"

namespace tulv::test_server {

// `field` names the request field in the error ("change_id"). An absent id is InvalidArgument.
ModelResult<ChangeKey> change_key_from(const vcs::ChangeId& message, bool present,
                                       const std::string& field);
ModelResult<ObjectId> object_id_from(const vcs::Oid& message, bool present,
                                     const std::string& field);

void to_proto(const ObjectId& id, vcs::Oid* out);
void to_proto(const ChangeKey& id, vcs::ChangeId* out);
void to_proto(std::int64_t seconds, vcs::Timestamp* out);
void to_proto(const CommitRecord& commit, vcs::Commit* out);
// `commit` is the change's current commit, embedded in the answer.
void to_proto(const ChangeRecord& change, const CommitRecord& commit, vcs::Change* out);
void to_proto(const RefRecord& ref, vcs::RefInfo* out);
void to_proto(const RefRecord& ref, vcs::BookmarkInfo* out);
void to_proto(const TreeItem& item, vcs::TreeEntry* out);
void to_proto(const OpEventRecord& event, vcs::OpEvent* out);
void to_proto(const EvoEventRecord& event, vcs::EvoLogEvent* out);

ModelResult<FileOp> file_op_from(const vcs::Op& op);
// The protocol's form of a model operation, for tests and the external writer.
vcs::Op to_proto(const FileOp& op);

}  // namespace tulv::test_server
