/*
 * Turns JSON commands into calls on a test server's fault controls and repository model, and their
 * results into JSON answers. Text is parsed first, then the command object is run by name through
 * one long chain of comparisons, where each branch reads its own arguments. Anything that goes
 * wrong inside a command travels as an exception to a single place that makes the error answer, so
 * branches hold no error plumbing of their own. The only state kept here is the default
 * organisation; everything a command changes lives in the server. Work done before an exception is
 * not rolled back.
 */
#include "testing/server/admin_commands.h"

#include <google/protobuf/util/json_util.h>

#include <array>
#include <stdexcept>

#include "testing/server/json_text.h"
#include "testing/server/proto_convert.h"

namespace tulv::test_server {

namespace {

using nlohmann::json;

// Raised inside a command and turned into its error answer by `handle`.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The position is the numeric gRPC status code, so the order must not change: "UNAVAILABLE" sits
// at index 14, its code.
constexpr std::array<const char*, 17> kCodeNames = {
    "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};

// Accepts a whole number from 0 to 16 or an exact, case-sensitive name. Anything else falls
// through to the throw: 17, "unavailable", and also "14" given as a string.
grpc::StatusCode status_code(const json& value) {
  if (value.is_number_integer()) {
    int n = value.get<int>();
    if (n >= 0 && n < static_cast<int>(kCodeNames.size())) return static_cast<grpc::StatusCode>(n);
  } else if (value.is_string()) {
    for (std::size_t i = 0; i < kCodeNames.size(); ++i) {
      if (value.get<std::string>() == kCodeNames[i]) return static_cast<grpc::StatusCode>(i);
    }
  }
  throw CommandError("unknown status code: " + value.dump());
}

// Returns a reference into args, valid only as long as args is. A key whose value is null counts
// as present, and args that is not an object counts as lacking every key.
const json& required(const json& args, const char* key) {
  if (!args.contains(key)) throw CommandError(std::string("missing argument: ") + key);
  return args.at(key);
}

// The fallback serves only for an absent key. A value of the wrong type, such as null for an int,
// makes get throw, and the command fails instead of quietly using the default.
template <class T>
T value_or(const json& args, const char* key, T fallback) {
  return args.contains(key) ? args.at(key).get<T>() : fallback;
}

// Unwraps a model result, or throws with the model's message, which becomes the "error" text of
// the answer.
template <class T>
T ok_or_throw(ModelResult<T> result) {
  if (!result) throw CommandError(result.error().message);
  return std::move(*result);
}

// Gives JSON null when the message cannot be converted, so one odd request does not fail the whole
// listing.
json message_json(const google::protobuf::Message& message) {
  std::string text;
  if (!google::protobuf::util::MessageToJsonString(message, &text).ok()) return nullptr;
  return json::parse(text);
}

std::string hex(const ObjectId& id) { return to_hex(id); }

}  // namespace

AdminCommands::AdminCommands(TestServer& server, std::string default_org)
    : server_(server), default_org_(std::move(default_org)) {}

std::string AdminCommands::handle_text(const std::string& text) {
  // Declared outside the try so that only parsing is guarded here; handle catches the errors of
  // the command itself. Text that fails to parse has no "id" to echo.
  json command;
  try {
    command = json::parse(text);
  } catch (const json::exception& e) {
    // The parser's message quotes the bytes it stopped at, which need not be UTF-8.
    return dump_json(json{{"ok", false}, {"error", std::string("not JSON: ") + e.what()}});
  }
  return dump_json(handle(command));
}

json AdminCommands::handle(const json& command) {
  json answer;
  try {
    if (!command.is_object()) throw CommandError("a command is a JSON object");
    answer = run(required(command, "cmd").get<std::string>(), command);
    // Sets a key on what run returned, so each branch of run must return a JSON object; on an
    // array this would throw and turn a finished command into an error.
    answer["ok"] = true;
  } catch (const std::exception& e) {
    // Replaces the answer as a whole. Catching std::exception covers CommandError as well as the
    // JSON library's type errors, for example a "method" given as a number.
    answer = json{{"ok", false}, {"error", e.what()}};
  }
  // Placed after the try so that failed commands echo their id too, letting a caller match answers
  // to requests.
  if (command.is_object() && command.contains("id")) answer["id"] = command.at("id");
  return answer;
}

// The lambdas below read shared arguments on demand, so a command complains only about arguments
// it uses. Each call reads or looks up afresh.
json AdminCommands::run(const std::string& cmd, const json& args) {
  TestControls& controls = server_.controls();
  auto method = [&] { return required(args, "method").get<std::string>(); };
  auto count = [&] { return value_or<int>(args, "count", 1); };
  // Throws when the model has no such repository, so callers may use the pointer without a null
  // check.
  auto repo = [&] {
    std::string org = value_or<std::string>(args, "org", default_org_);
    std::string name = required(args, "repo").get<std::string>();
    auto r = server_.model().find(org, name);
    if (!r) throw CommandError("repository not found: " + org + "/" + name);
    return r;
  };
  // An id that is given but malformed is an error and does not fall back to the head change. The
  // head is read at the time of the call, so a branch that needs the same change twice should keep
  // the key.
  auto change_of = [&](const std::shared_ptr<Repository>& r) {
    if (args.contains("change")) {
      auto key = change_key_from_text(args.at("change").get<std::string>());
      if (!key) throw CommandError("invalid change id: " + args.at("change").dump());
      return *key;
    }
    auto head = change_key_from_text(r->record().head_change_id);
    if (!head) throw CommandError("the repository has no head change");
    return *head;
  };
  // Keeps an absent id apart from a given 0: the first is nullopt, the second a real expectation
  // passed on to the model.
  auto expected = [&]() -> std::optional<std::uint64_t> {
    if (!args.contains("expected_last_op_id")) return std::nullopt;
    return args.at("expected_last_op_id").get<std::uint64_t>();
  };

  if (cmd == "fail") {
    controls.fail_next(method(), count(), status_code(required(args, "code")),
                       value_or<std::string>(args, "message", ""));
    return json::object();
  }
  if (cmd == "delay") {
    controls.delay_next(method(), count(), std::chrono::milliseconds(value_or<int>(args, "ms", 0)));
    return json::object();
  }
  if (cmd == "standing_delay") {
    const json& ms = required(args, "ms");
    // A fraction such as 2.5 is refused, and so is 2.0, which JSON parsing stores as floating
    // point. An unsigned number too big for long long turns negative in the conversion, so the
    // check against 0 catches it.
    if (!ms.is_number_integer() || ms.get<long long>() < 0 ||
        ms.get<long long>() > kMaxStandingDelayMs) {
      throw CommandError("ms must be a whole number from 0 to " +
                         std::to_string(kMaxStandingDelayMs) + ": " + ms.dump());
    }
    // Must be read before the new value is set, so that the answer lets a test restore the earlier
    // delay.
    auto previous = controls.standing_delay();
    controls.set_standing_delay(std::chrono::milliseconds(ms.get<long long>()));
    return json{{"previous_ms", previous.count()}};
  }
  if (cmd == "lose_answer") {
    controls.lose_answer_next(method(), count());
    return json::object();
  }
  if (cmd == "park") {
    controls.park_next(method(), count());
    return json::object();
  }
  if (cmd == "release") {
    // Passes -1 when no count is given, unlike the default of 1 that count() supplies to the other
    // commands.
    controls.release(method(), value_or<int>(args, "count", -1));
    return json::object();
  }
  if (cmd == "parked") return json{{"parked", controls.parked(method())}};
  if (cmd == "wait_parked") {
    // Running out of time is not an error: the answer is still ok, with "reached" false. The
    // default limit is 10 seconds. "parked" is read after the wait, so it can differ from the
    // count waited for.
    bool reached = controls.wait_parked(
        method(), count(), std::chrono::milliseconds(value_or<int>(args, "timeout_ms", 10000)));
    return json{{"reached", reached}, {"parked", controls.parked(method())}};
  }
  if (cmd == "wait_open_streams") {
    bool reached = controls.wait_open_streams(
        method(), count(), std::chrono::milliseconds(value_or<int>(args, "timeout_ms", 10000)));
    return json{{"reached", reached}, {"open", controls.open_streams(method())}};
  }
  if (cmd == "clear_faults") {
    controls.clear_faults();
    return json::object();
  }
  if (cmd == "calls") {
    json out = json::array();
    // Without a method an empty name is passed, which stands for no filter in the command's
    // arguments.
    for (const CallRecord& call : controls.calls(value_or<std::string>(args, "method", ""))) {
      json metadata = json::object();
      // Binary entries ("-bin" keys) carry raw bytes; they are shown as gRPC sends them, in
      // base64.
      for (const auto& [key, value] : call.metadata) {
        metadata[key] = key.ends_with("-bin") ? base64_encode(value) : value;
      }
      json requests = json::array();
      for (const auto& r : call.requests) requests.push_back(message_json(*r));
      out.push_back(json{{"method", call.method}, {"metadata", metadata}, {"requests", requests}});
    }
    return json{{"calls", out}};
  }
  if (cmd == "clear_calls") {
    controls.clear_calls();
    return json::object();
  }
  if (cmd == "counters") {
    // The four numbers are read one after another, not as one snapshot, so calls in progress can
    // change them in between.
    std::string m = method();
    return json{{"calls", controls.call_count(m)},
                {"open_streams", controls.open_streams(m)},
                {"peak_open_streams", controls.peak_open_streams(m)},
                {"parked", controls.parked(m)}};
  }
  if (cmd == "blob_mode") {
    // Starts from a fresh BlobMode each time, so settings left out return to their defaults
    // instead of keeping what an earlier command set.
    BlobMode mode;
    mode.chunk_size = value_or<std::size_t>(args, "chunk_size", mode.chunk_size);
    mode.omit_eof = value_or<bool>(args, "omit_eof", false);
    mode.chunks_after_eof = value_or<int>(args, "chunks_after_eof", 0);
    mode.fail_after_chunks = value_or<int>(args, "fail_after_chunks", -1);
    // "fail_message" is read only together with "fail_code"; alone it has no effect.
    if (args.contains("fail_code")) {
      mode.fail_status = grpc::Status(status_code(args.at("fail_code")),
                                      value_or<std::string>(args, "fail_message", ""));
    }
    mode.oversized_chunk = value_or<bool>(args, "oversized_chunk", false);
    mode.corrupt = value_or<bool>(args, "corrupt", false);
    mode.calls = value_or<int>(args, "calls", -1);
    controls.set_blob_mode(mode);
    return json::object();
  }
  if (cmd == "reset_blob_mode") {
    controls.reset_blob_mode();
    return json::object();
  }
  if (cmd == "end_streams") {
    // Read as raw JSON so that both a name and a number reach status_code. Without a code the
    // streams end with OK.
    grpc::Status status(status_code(value_or<json>(args, "code", "OK")),
                        value_or<std::string>(args, "message", ""));
    return json{{"ended", controls.end_streams(method(), status)}};
  }
  if (cmd == "create_repo") {
    std::map<std::string, SeedFile> files;
    if (args.contains("files")) {
      for (const auto& [path, content] : args.at("files").items()) {
        // Each seeded file gets the same mode, and its content must be a JSON string; any other
        // type fails the command before the repository is created.
        files[path] = SeedFile{content.get<std::string>(), kModeFile};
      }
    }
    auto r = server_.model().create_repository(value_or<std::string>(args, "org", default_org_),
                                               required(args, "repo").get<std::string>(), files);
    RepoRecord record = r->record();
    return json{{"id", record.id}, {"head_change_id", record.head_change_id}};
  }
  if (cmd == "repo") {
    auto r = repo();
    RepoRecord record = r->record();
    // "head_commit" is the target of the default bookmark, not the commit of the head change. A
    // default bookmark called "main" is looked up as "refs/heads/main".
    auto main = ok_or_throw(r->resolve_ref("refs/heads/" + record.default_bookmark));
    return json{{"id", record.id},
                {"head_change_id", record.head_change_id},
                {"default_bookmark", record.default_bookmark},
                {"head_commit", hex(main.target)}};
  }
  if (cmd == "create_change") {
    auto r = repo();
    std::vector<ObjectId> parents;
    if (args.contains("parent")) {
      // "parent" is a commit id in hex, not a change id. Without it the new change sits on the
      // commit of the change named by "change", or of the head change.
      auto id = object_id_from_hex(args.at("parent").get<std::string>());
      if (!id) throw CommandError("invalid commit id: " + args.at("parent").dump());
      parents.push_back(*id);
    } else {
      parents.push_back(ok_or_throw(r->get_change(change_of(r))).commit);
    }
    auto change = ok_or_throw(r->create_change(parents, std::nullopt));
    return json{{"change", to_text(change.id)}, {"commit", hex(change.commit)}};
  }
  if (cmd == "get_change") {
    auto r = repo();
    // Resolved once and reused, so the files and modes below belong to the same change even if the
    // head moves meanwhile.
    ChangeKey key = change_of(r);
    auto change = ok_or_throw(r->get_change(key));
    json files = json::object();
    for (const auto& [path, content] : ok_or_throw(r->working_files(key))) {
      // bytes_json rather than a plain string, because file contents need not be UTF-8, which JSON
      // text requires.
      files[path] = bytes_json(content);
    }
    json modes = json::object();
    for (const auto& [path, mode] : ok_or_throw(r->working_modes(key))) modes[path] = mode;
    json answer{{"change", to_text(change.id)},
                {"commit", hex(change.commit)},
                {"tree", hex(ok_or_throw(r->commit_tree(change.commit)))},
                {"last_op_id", change.last_op_id},
                {"files", files},
                {"modes", modes}};
    // What the change's commit holds, which trails the files while operations await a snapshot.
    if (value_or<bool>(args, "commit_files", false)) {
      json held = json::object();
      for (const auto& [path, content] : ok_or_throw(r->commit_files(change.commit))) {
        held[path] = bytes_json(content);
      }
      answer["commit_files"] = std::move(held);
    }
    return answer;
  }
  if (cmd == "apply") {
    auto r = repo();
    // Each operation is parsed and converted before any is applied, so a bad third one leaves the
    // repository untouched by the first two.
    std::vector<FileOp> ops;
    for (const json& op_json : required(args, "ops")) {
      vcs::Op op;
      // The parser rejects unknown fields by default, so a misspelt operation name is reported
      // rather than ignored.
      auto parsed = google::protobuf::util::JsonStringToMessage(op_json.dump(), &op);
      if (!parsed.ok()) throw CommandError("invalid op: " + std::string(parsed.message()));
      ops.push_back(ok_or_throw(file_op_from(op)));
    }
    auto applied = ok_or_throw(r->apply_ops(change_of(r), expected(), ops));
    return json{{"change", to_text(applied.change)},
                {"previous_last_op_id", applied.previous_last_op_id},
                {"last_op_id", applied.last_op_id}};
  }
  if (cmd == "snapshot") {
    auto r = repo();
    std::optional<std::string> message;
    // An absent message stays nullopt, which the model can tell from an empty one.
    if (args.contains("message")) message = args.at("message").get<std::string>();
    auto snap = ok_or_throw(r->snapshot(change_of(r), expected(), message));
    return json{{"change", to_text(snap.change)},
                {"commit", hex(snap.commit)},
                {"tree", hex(snap.tree)},
                {"evolog_id", snap.evolog_id}};
  }
  if (cmd == "create_bookmark") {
    auto r = repo();
    // The zero value is only a placeholder: both branches below assign a commit or throw.
    ObjectId commit{};
    if (args.contains("commit")) {
      auto id = object_id_from_hex(args.at("commit").get<std::string>());
      if (!id) throw CommandError("invalid commit id: " + args.at("commit").dump());
      commit = *id;
    } else {
      commit = ok_or_throw(r->get_change(change_of(r))).commit;
    }
    auto ref = ok_or_throw(r->create_bookmark(required(args, "name").get<std::string>(), commit));
    return json{{"ref", ref.name}, {"commit", hex(ref.target)}, {"update_seq", ref.update_seq}};
  }
  if (cmd == "set_xattrs") {
    std::vector<XattrUpdate> updates;
    for (const auto& [name, value] : required(args, "xattrs").items()) {
      // The value starts unset and stays so for null, or for any type other than a string or an
      // array.
      XattrUpdate u{name, std::nullopt};
      if (value.is_string()) {
        u.value = value.get<std::string>();
      } else if (value.is_array()) {
        // Makes the value present but empty before bytes are added, so [] means an empty attribute
        // and differs from null. [104, 105] becomes "hi".
        u.value.emplace();
        for (const json& byte : value) u.value->push_back(static_cast<char>(byte.get<int>()));
      }
      updates.push_back(std::move(u));
    }
    // The repository is looked up only after the whole list is built, so a malformed byte fails
    // the command before anything is written.
    repo()->set_xattrs(required(args, "path").get<std::string>(), updates);
    return json::object();
  }
  if (cmd == "put_blob") {
    // "data" is stored as the text itself, not decoded from base64 as the bytes in "ops" are.
    return json{{"oid", hex(repo()->put_blob(required(args, "data").get<std::string>()))}};
  }
  if (cmd == "set_conflicts") {
    auto r = repo();
    std::vector<ConflictRecord> conflicts;
    for (const json& c : required(args, "conflicts")) {
      ConflictRecord record;
      record.path = required(c, "path").get<std::string>();
      for (const json& side : value_or<json>(c, "adds", json::array())) {
        // Each side is given as text and stored as a blob at once, the record keeping only its id.
        // If a later entry is malformed, the blobs already stored remain, but no conflict is set.
        record.adds.push_back(r->put_blob(side.get<std::string>()));
      }
      for (const json& side : value_or<json>(c, "removes", json::array())) {
        record.removes.push_back(r->put_blob(side.get<std::string>()));
      }
      conflicts.push_back(std::move(record));
    }
    // The conflicts go to the model in a single call with the full list, after each entry has been
    // read.
    if (auto set = r->set_conflicts(change_of(r), std::move(conflicts)); !set) {
      throw CommandError(set.error().message);
    }
    return json::object();
  }
  // Reached only when no name above matched; command names are compared exactly, including case.
  throw CommandError("unknown command: " + cmd);
}

}  // namespace tulv::test_server
