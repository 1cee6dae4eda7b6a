// tulv-bench-bare: the references of the JavaScript benchmarks, bare gRPC calls through the
// generated stub on one channel, with the credential and the request compression (gzip) of the
// module's client, each timed here and printed as one line of JSON.
//
//   tulv-bench-bare ADDRESS API_KEY REPO_ID get-blob OID_HEX RUNS
//       RUNS GetBlob streams of the whole blob, one after the other
//       -> {"seconds":[...],"bytes":N}
//   tulv-bench-bare ADDRESS API_KEY REPO_ID get-blob-each OID_HEX
//       one GetBlob stream of the whole blob for each line read from standard input, until its
//       end -> one {"seconds":S,"bytes":N} line per stream, so that a caller can interleave them
//       with its own reads in the same kept-warm process
//   tulv-bench-bare ADDRESS API_KEY REPO_ID write CHANGE PATH SIZE RUNS
//       RUNS times: ApplyOps (one modify-file operation of SIZE bytes at PATH, an existing file of
//       the change) then SnapshotChange, the operation id chained from each answer to the next;
//       CHANGE in its 32-letter form -> {"seconds":[...]} (one figure per pair)
//   tulv-bench-bare ADDRESS API_KEY REPO_ID write-watched CHANGE PATH SIZE RUNS
//       the same, while the change's operations and evolution log are watched here, as the
//       module watches the change it writes to: the service tells every watcher of a repository
//       of each operation and snapshot before it answers, so a watched change's pair costs more
//   tulv-bench-bare ADDRESS API_KEY REPO_ID walk BOOKMARK IN_FLIGHT RUNS
//       RUNS times: the first listing (ResolveRef, GetCommit, ListTree of the root), then the
//       walk of the whole tree by ListTree, IN_FLIGHT at once (see bare_tree_walk.h)
//       -> {"first":[...],"walk":[...],"files":N}
//
// The allocator gets the thresholds the module sets at load, so that both sides keep the gzip
// state of a call for the next. The channel is connected before the first timed call. A failed call
// ends the program with status 1 and the reason on standard error.

#include <grpc/compression.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/common/bare_get_blob.h"
#include "bench/common/bare_tree_walk.h"
#include "client/ids.h"
#include "client/malloc_settings.h"
#include "tulv/vcs.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& why) {
  std::cerr << "tulv-bench-bare: " << why << "\n";
  std::exit(1);
}

int positive(const std::string& text, const char* what) {
  char* end = nullptr;
  long n = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || n <= 0 || n > INT_MAX) fail(std::string("bad ") + what);
  return static_cast<int>(n);
}

// The 16 bytes of a change written as 32 letters, nibble n as 'z' - n.
std::string change_bytes(const std::string& text) {
  if (text.size() != 32) fail("a change id has 32 letters");
  std::string out(16, '\0');
  for (std::size_t i = 0; i < 32; ++i) {
    int nibble = 'z' - text[i];
    if (nibble < 0 || nibble > 15) fail("bad change id " + text);
    out[i / 2] = static_cast<char>(out[i / 2] | (i % 2 == 0 ? nibble << 4 : nibble));
  }
  return out;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Target {
  std::unique_ptr<tulv::vcs::VCSService::Stub> stub;
  std::string api_key;
  std::string repo_id;

  // The credential and the compression the module's client sends with every call.
  void prepare(grpc::ClientContext& context) const {
    context.AddMetadata("authorization", "Bearer " + api_key);
    context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  }
};

tulv::client::Oid blob_id(const std::string& oid_hex) {
  auto oid = tulv::client::Oid::from_hex(oid_hex);
  if (!oid) fail("bad object id " + oid_hex);
  return *oid;
}

// One whole stream of the blob: its seconds and its size.
std::pair<double, std::size_t> timed_get_blob(const Target& target, const tulv::client::Oid& oid) {
  auto start = Clock::now();
  std::string content;
  try {
    content = tulv::bench::bare_get_blob(*target.stub, target.repo_id, target.api_key, oid);
  } catch (const std::exception& e) {
    fail(std::string("GetBlob: ") + e.what());
  }
  return {seconds_since(start), content.size()};
}

nlohmann::json get_blob(const Target& target, const std::string& oid_hex, int runs) {
  const auto oid = blob_id(oid_hex);
  nlohmann::json seconds = nlohmann::json::array();
  std::size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    auto [took, size] = timed_get_blob(target, oid);
    seconds.push_back(took);
    bytes = size;
  }
  return {{"seconds", seconds}, {"bytes", bytes}};
}

void get_blob_each(const Target& target, const std::string& oid_hex) {
  const auto oid = blob_id(oid_hex);
  std::string line;
  while (std::getline(std::cin, line)) {
    auto [took, size] = timed_get_blob(target, oid);
    std::cout << nlohmann::json{{"seconds", took}, {"bytes", size}}.dump() << std::endl;
  }
}

nlohmann::json write(const Target& target, const std::string& change, const std::string& path,
                     int size, int runs) {
  std::string change_id = change_bytes(change);
  std::optional<std::uint64_t> last_op_id;
  nlohmann::json seconds = nlohmann::json::array();
  for (int i = 0; i < runs; ++i) {
    // Each write's content is new, as the module's are.
    std::string data(static_cast<std::size_t>(size), static_cast<char>('a' + i % 26));
    const std::string number = std::to_string(i) + "\n";
    data.replace(0, std::min(number.size(), data.size()), number.substr(0, data.size()));
    auto start = Clock::now();
    tulv::vcs::ApplyOpsRequest apply;
    apply.set_repo_id(target.repo_id);
    apply.mutable_change_id()->set_value(change_id);
    if (last_op_id) apply.set_expected_last_op_id(*last_op_id);
    auto* modify = apply.add_ops()->mutable_modify_file();
    modify->set_path(path);
    modify->set_data(std::move(data));
    tulv::vcs::ApplyOpsResponse applied;
    {
      grpc::ClientContext context;
      target.prepare(context);
      auto writer = target.stub->ApplyOps(&context, &applied);
      writer->Write(apply, grpc::WriteOptions().set_last_message());
      grpc::Status status = writer->Finish();
      if (!status.ok()) fail("ApplyOps: " + status.error_message());
    }
    last_op_id = applied.last_op_id();
    tulv::vcs::SnapshotChangeRequest snapshot;
    snapshot.set_repo_id(target.repo_id);
    snapshot.mutable_change_id()->set_value(change_id);
    snapshot.set_expected_last_op_id(*last_op_id);
    tulv::vcs::SnapshotChangeResponse snapped;
    {
      grpc::ClientContext context;
      target.prepare(context);
      grpc::Status status = target.stub->SnapshotChange(&context, snapshot, &snapped);
      if (!status.ok()) fail("SnapshotChange: " + status.error_message());
    }
    seconds.push_back(seconds_since(start));
  }
  return {{"seconds", seconds}};
}

// The two streams the module keeps open on the change it writes to, each drained by a thread of
// its own until the pairs are done.
class ChangeWatchers {
 public:
  ChangeWatchers(const Target& target, const std::string& change_id) {
    tulv::vcs::WatchChangeOpsRequest ops;
    ops.set_repo_id(target.repo_id);
    ops.mutable_change_id()->set_value(change_id);
    tulv::vcs::WatchEvoLogRequest log;
    log.set_repo_id(target.repo_id);
    log.mutable_change_id()->set_value(change_id);
    target.prepare(ops_context_);
    target.prepare(log_context_);
    auto ops_reader = target.stub->WatchChangeOps(&ops_context_, ops);
    auto log_reader = target.stub->WatchEvoLog(&log_context_, log);
    ops_thread_ = std::thread([reader = std::move(ops_reader)] {
      tulv::vcs::OpEvent event;
      while (reader->Read(&event)) {
      }
      reader->Finish();
    });
    log_thread_ = std::thread([reader = std::move(log_reader)] {
      tulv::vcs::EvoLogEvent event;
      while (reader->Read(&event)) {
      }
      reader->Finish();
    });
  }
  ChangeWatchers(const ChangeWatchers&) = delete;
  ChangeWatchers& operator=(const ChangeWatchers&) = delete;

  void stop() {
    ops_context_.TryCancel();
    log_context_.TryCancel();
    ops_thread_.join();
    log_thread_.join();
  }

 private:
  grpc::ClientContext ops_context_;
  grpc::ClientContext log_context_;
  std::thread ops_thread_;
  std::thread log_thread_;
};

nlohmann::json walk(const Target& target, const std::string& bookmark, int in_flight, int runs) {
  tulv::bench::BareCall call{*target.stub, target.repo_id, target.api_key};
  nlohmann::json first = nlohmann::json::array();
  nlohmann::json walked = nlohmann::json::array();
  std::size_t files = 0;
  try {
    for (int i = 0; i < runs; ++i) {
      auto start = Clock::now();
      const std::string root = tulv::bench::bare_root_tree(call, bookmark);
      tulv::bench::bare_list_tree(call, root);
      first.push_back(seconds_since(start));
      start = Clock::now();
      files = tulv::bench::bare_walk(call, root, in_flight).files;
      walked.push_back(seconds_since(start));
    }
  } catch (const std::exception& e) {
    fail(e.what());
  }
  return {{"first", first}, {"walk", walked}, {"files", files}};
}

}  // namespace

int main(int argc, char** argv) {
  tulv::client::keep_call_buffers_for_reuse();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 4) fail("usage: ADDRESS API_KEY REPO_ID (get-blob ... | write ...)");
  grpc::ChannelArguments channel_args;
  channel_args.SetMaxReceiveMessageSize(INT_MAX);
  channel_args.SetMaxSendMessageSize(INT_MAX);
  auto channel =
      grpc::CreateCustomChannel(args[0], grpc::InsecureChannelCredentials(), channel_args);
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20))) {
    fail("cannot connect to " + args[0]);
  }
  Target target{tulv::vcs::VCSService::NewStub(channel), args[1], args[2]};
  const std::string& command = args[3];
  nlohmann::json out;
  if (command == "get-blob-each" && args.size() == 5) {
    get_blob_each(target, args[4]);
    return 0;
  }
  if (command == "get-blob" && args.size() == 6) {
    out = get_blob(target, args[4], positive(args[5], "run count"));
  } else if (command == "write" && args.size() == 8) {
    out =
        write(target, args[4], args[5], positive(args[6], "size"), positive(args[7], "run count"));
  } else if (command == "write-watched" && args.size() == 8) {
    ChangeWatchers watchers(target, change_bytes(args[4]));
    out =
        write(target, args[4], args[5], positive(args[6], "size"), positive(args[7], "run count"));
    watchers.stop();
  } else if (command == "walk" && args.size() == 7) {
    out =
        walk(target, args[4], positive(args[5], "in-flight count"), positive(args[6], "run count"));
  } else {
    fail("unknown command or wrong arguments: " + command);
  }
  std::cout << out.dump() << std::endl;
  return 0;
}
