#pragma once

// The reference walk of the walk benchmarks: what a bare client needs to read a repository's
// whole tree, through the generated stub with the client's credential and compression. First
// use: ResolveRef of the bookmark, GetCommit of its commit. The walk: ListTree of the root tree
// with sizes (a listing says everything a `stat` of its entries would), then of every subtree,
// `in_flight` listings at once on as many threads, each following its pages.

#include <grpcpp/client_context.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tulv/vcs.grpc.pb.h"

namespace tulv::bench {

struct BareCall {
  vcs::VCSService::Stub& stub;
  std::string repo_id;
  std::string api_key;

  void prepare(grpc::ClientContext& context) const {
    context.AddMetadata("authorization", "Bearer " + api_key);
    context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  }
  static void check(const grpc::Status& status, std::string_view what) {
    if (!status.ok()) throw std::runtime_error(std::string(what) + ": " + status.error_message());
  }
};

// The root tree of the bookmark's commit: ResolveRef, then GetCommit.
inline std::string bare_root_tree(const BareCall& call, const std::string& bookmark) {
  vcs::ResolveRefResponse ref;
  {
    grpc::ClientContext context;
    call.prepare(context);
    vcs::ResolveRefRequest request;
    request.set_repo_id(call.repo_id);
    request.set_ref_name("refs/heads/" + bookmark);
    BareCall::check(call.stub.ResolveRef(&context, request, &ref), "ResolveRef");
  }
  grpc::ClientContext context;
  call.prepare(context);
  vcs::GetCommitRequest request;
  request.set_repo_id(call.repo_id);
  *request.mutable_commit_oid() = ref.ref().target_oid();
  vcs::GetCommitResponse commit;
  BareCall::check(call.stub.GetCommit(&context, request, &commit), "GetCommit");
  return commit.commit().tree_oid().value();
}

// Every page of one tree's listing.
inline std::vector<vcs::TreeEntry> bare_list_tree(const BareCall& call, const std::string& tree) {
  std::vector<vcs::TreeEntry> entries;
  std::string token;
  do {
    grpc::ClientContext context;
    call.prepare(context);
    vcs::ListTreeRequest request;
    request.set_repo_id(call.repo_id);
    request.mutable_tree_oid()->set_value(tree);
    request.set_include_sizes(true);
    request.mutable_page()->set_page_token(token);
    vcs::ListTreeResponse page;
    BareCall::check(call.stub.ListTree(&context, request, &page), "ListTree");
    for (auto& entry : *page.mutable_entries()) entries.push_back(std::move(entry));
    token = page.next_page_token();
  } while (!token.empty());
  return entries;
}

struct WalkCount {
  std::size_t files = 0;  // entries that are not trees
  std::size_t trees = 0;  // listings made, the root's included
};

// Lists `root` and everything beneath it, `in_flight` listings at once.
inline WalkCount bare_walk(const BareCall& call, const std::string& root, int in_flight) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue{root};  // guarded by mu
  int busy = 0;                         // guarded by mu
  WalkCount count;                      // guarded by mu
  std::string failure;                  // guarded by mu
  auto worker = [&] {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return !queue.empty() || busy == 0 || !failure.empty(); });
      if (!failure.empty() || queue.empty()) return;
      std::string tree = std::move(queue.front());
      queue.pop_front();
      ++busy;
      lock.unlock();
      std::vector<vcs::TreeEntry> entries;
      std::string error;
      try {
        entries = bare_list_tree(call, tree);
      } catch (const std::exception& e) {
        error = e.what();
      }
      lock.lock();
      --busy;
      if (!error.empty()) failure = error;
      ++count.trees;
      for (const auto& entry : entries) {
        if (entry.kind() == vcs::TREE_ENTRY_KIND_TREE) {
          queue.push_back(entry.target_oid().value());
        } else {
          ++count.files;
        }
      }
      cv.notify_all();
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < in_flight; ++i) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  if (!failure.empty()) throw std::runtime_error(failure);
  return count;
}

}  // namespace tulv::bench
