#pragma once

// The test controls and the external writer as JSON commands, for tests that drive the
// `tulv-dev-server` executable from another process (the JavaScript tests): one JSON object in,
// one JSON object out. The executable reads them as lines on its standard input and as the body
// of POST /admin on its REST port.
//
// A command is {"cmd": NAME, ...arguments, "id": optional}; the answer is {"ok": true, ...results}
// or {"ok": false, "error": TEXT}, echoing "id" when given. Status codes are given by name
// ("UNAVAILABLE") or number. Repositories are named by "org" (default: the first organisation)
// and "repo"; a change by "change" in its 32-letter form, the repository's head change when
// absent. File operations ("ops") are `tulv.vcs.Op` messages in protobuf's JSON mapping (bytes in
// base64), e.g. {"createFile":{"path":"a.txt","data":"aGk="}}. In answers, file contents that are
// not UTF-8 come as {"base64": ...} in place of the text, binary metadata ("-bin" keys) listed by
// `calls` in base64, and any other byte that is not UTF-8 as U+FFFD.
//
//   fail {method, count, code, message}      delay {method, count, ms}       park {method, count}
//   release {method, count?}                 wait_parked {method, count, timeout_ms}
//   clear_faults                             calls {method?}                 clear_calls
//   counters {method}                        blob_mode {chunk_size, omit_eof, chunks_after_eof,
//   reset_blob_mode                            fail_after_chunks, fail_code, fail_message,
//   end_streams {method, code, message}        oversized_chunk, corrupt, calls}
//   lose_answer {method, count}              the calls take effect, then end UNAVAILABLE (ApplyOps)
//   create_repo {org?, repo, files?}         repo {org?, repo}
//   create_change {org?, repo, parent?}      get_change {org?, repo, change?, commit_files?}
//   apply {org?, repo, change?, expected_last_op_id?, ops}
//   snapshot {org?, repo, change?, message?, expected_last_op_id?}
//   create_bookmark {org?, repo, name, commit?}   put_blob {org?, repo, data}
//   set_conflicts {org?, repo, change?, conflicts: [{path, adds: [text], removes: [text]}]}
//   set_xattrs {org?, repo, path, xattrs: {name: text | [byte] | null}}
//   wait_open_streams {method, count, timeout_ms}   (answers reached, open)
//   get_change answers the working files and modes; with commit_files true also the files of the
//   change's commit (operations not yet snapshotted are in the former only)
//   standing_delay {ms}   every later gRPC call and REST request (not /admin) first waits ms
//                         milliseconds, 0 to 600000 (0: none); answers previous_ms
//
// Thread-safe as the model and the controls are.

#include <nlohmann/json.hpp>
#include <string>

#include "testing/server/test_server.h"

namespace tulv::test_server {

class AdminCommands {
 public:
  // `default_org` names the organisation of commands that give none.
  AdminCommands(TestServer& server, std::string default_org);

  nlohmann::json handle(const nlohmann::json& command);
  // Parses one line or body; a text that is not a JSON object gets an error answer. The answer is
  // always valid JSON text, whatever bytes the command or the repository held.
  std::string handle_text(const std::string& text);

 private:
  nlohmann::json run(const std::string& cmd, const nlohmann::json& args);

  TestServer& server_;
  const std::string default_org_;
};

}  // namespace tulv::test_server
