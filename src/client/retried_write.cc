/*
 * Ties one write's ticket to this object's lifetime and decides, after each failed try, whether
 * and how long to wait before the next.
 */
#include "client/retried_write.h"

#include <utility>

namespace tulv::client {

RetriedWrite::RetriedWrite(std::shared_ptr<const VcsClient> client)
    : RetriedWrite(client, client->clone()) {}

// Members are initialised in declaration order: the ticket is opened through `client_`, as the
// parameter is already moved from, and the schedule needs `env_` set.
RetriedWrite::RetriedWrite(std::shared_ptr<const VcsClient> client, const CallTarget& target)
    : client_(std::move(client)),
      ticket_(client_->open_write()),
      env_(target.retry_env),
      stop_(target.stop),
      schedule_(target.retry, *env_) {}

RetriedWrite::~RetriedWrite() { client_->close_write(ticket_); }

bool RetriedWrite::wait_after(const grpc::Status& failure) {
  if (!is_transient_grpc(failure.error_code())) return false;
  if (client_->write_untold(ticket_)) return false;
  if (stop_.stop_requested()) return false;
  std::optional<Nanos> delay = schedule_.next_delay();
  if (!delay) return false;
  detail::warn_grpc_retry(failure, *delay);
  return env_->sleep(*delay, stop_);
}

}  // namespace tulv::client
