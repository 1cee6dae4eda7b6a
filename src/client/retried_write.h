#pragma once

// `RetriedWrite`: a write that its caller tries again itself, one ApplyOps attempt per try, so
// that what the caller holds during an attempt (the repository's write handle) is free while it
// waits between tries: other calls and the realtime watchers' resets take it meanwhile.
//
// The write has a ticket on the client (`VcsClient::open_write`) for as long as this lives. A try
// whose answer was lost is settled at the start of the next call on the change, whichever call
// that is; the write's next try then resolves with the landed try's answer without sending
// again, or sends the same batch again (see `VcsClient::apply_ops`).
//
// Thread-safety: one caller's; the client it names is shared. Lifetime: closes the ticket when
// it goes; a batch still unsettled then stays with the client for the next call to settle.

#include <grpcpp/support/status.h>

#include <cstdint>
#include <memory>
#include <stop_token>

#include "client/retry.h"
#include "client/vcs_client.h"

namespace tulv::client {

class RetriedWrite {
 public:
  // Starts the write's delay schedule (its time budget) now.
  explicit RetriedWrite(std::shared_ptr<const VcsClient> client);
  RetriedWrite(const RetriedWrite&) = delete;
  RetriedWrite& operator=(const RetriedWrite&) = delete;
  ~RetriedWrite();

  const std::shared_ptr<const VcsClient>& client() const { return client_; }
  // What each try passes to the client's write call.
  WriteTry this_try() const { return WriteTry(Attempts::One, ticket_); }
  // Whether the write's earlier try landed (as a settlement found): the next try sends nothing.
  bool landed() const { return client_->write_landed(ticket_); }

  // After a try that failed with `failure`: waits out the schedule's next delay and says true.
  // False at once when the failure is not one that may pass, when the earlier try's outcome can
  // never be told, when no further try may start within the budget (no wait ends more than the
  // client's `max_elapsed_time` after the write began), or when the client stopped. The caller
  // holds nothing of the repository's while this waits.
  bool wait_after(const grpc::Status& failure);

 private:
  RetriedWrite(std::shared_ptr<const VcsClient> client, const CallTarget& target);

  std::shared_ptr<const VcsClient> client_;
  std::uint64_t ticket_;
  // Kept for the schedule, which reads it.
  std::shared_ptr<const RetryEnv> env_;
  std::stop_token stop_;
  DelaySchedule schedule_;
};

}  // namespace tulv::client
