#pragma once

// `WatchStream`: one open server stream of realtime events (WatchChangeOps or WatchEvoLog).
// These streams are not retried: a failure to open arrives as the first item, a failure later as
// the last item, and the caller decides whether to open a new one.
//
// Thread-safety: `next` is called by one thread at a time; `cancel` may be called from any thread
// (also while `next` blocks, which then returns the end). The stream must not be destroyed while
// `next` runs. Destruction cancels the call and waits only for gRPC to acknowledge that.

#include <grpcpp/support/sync_stream.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "client/call.h"

namespace tulv::client {

template <class Item>
class WatchStream {
 public:
  // With a `deadline` the stream ends DEADLINE_EXCEEDED then (a bounded read of the history).
  template <class Request>
  WatchStream(const CallTarget& target, const RpcMethod& method, const Request& request,
              std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt)
      : context_(with_deadline(target.new_context(), deadline)),
        reader_(open_reader<Decoded<Item>>(*target.channel, method, *context_, request)) {}

  WatchStream(const WatchStream&) = delete;
  WatchStream& operator=(const WatchStream&) = delete;

  ~WatchStream() {
    cancel();
    finish();
  }

  // The next event; an error, after which the stream ends; or nothing at the end of the stream
  // and after `cancel`.
  std::optional<std::expected<Item, VcsError>> next() {
    if (finished_) return std::nullopt;
    Decoded<Item> item;
    if (reader_->Read(&item)) {
      if (item.status.ok()) return std::move(item.message);
      // A malformed item ends the stream: what follows it cannot be trusted to line up.
      cancel();
      finish();
      return std::unexpected(VcsError::grpc(std::move(item.status)));
    }
    grpc::Status status = finish();
    if (status.ok() || cancelled_.load(std::memory_order_acquire)) return std::nullopt;
    return std::unexpected(VcsError::grpc(attempt_status(std::move(status))));
  }

  void cancel() {
    cancelled_.store(true, std::memory_order_release);
    context_->TryCancel();
  }

  // Cancels the stream when `stop` is requested.
  void cancel_on(std::stop_token stop) { on_stop_.emplace(std::move(stop), Canceller{this}); }

 private:
  static std::unique_ptr<grpc::ClientContext> with_deadline(
      std::unique_ptr<grpc::ClientContext> context,
      std::optional<std::chrono::system_clock::time_point> deadline) {
    if (deadline) context->set_deadline(*deadline);
    return context;
  }

  struct Canceller {
    WatchStream* stream;
    void operator()() const { stream->cancel(); }
  };

  grpc::Status finish() {
    if (finished_) return status_;
    finished_ = true;
    on_stop_.reset();
    // After a cancel the remaining reads fail at once; the call must be drained before Finish.
    if (cancelled_.load(std::memory_order_acquire)) {
      Decoded<Item> drop;
      while (reader_->Read(&drop)) {
      }
    }
    status_ = reader_->Finish();
    return status_;
  }

  std::unique_ptr<grpc::ClientContext> context_;
  std::unique_ptr<grpc::ClientReader<Decoded<Item>>> reader_;
  std::atomic<bool> cancelled_{false};
  std::optional<std::stop_callback<Canceller>> on_stop_;
  bool finished_ = false;
  grpc::Status status_;
};

}  // namespace tulv::client
