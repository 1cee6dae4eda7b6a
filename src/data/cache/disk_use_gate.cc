/*
 * Counts uses in and out, so that a closer can sleep until the last one leaves.
 */
#include "data/cache/disk_use_gate.h"

#include <utility>

namespace tulv::data {

DiskUseGate::Use::Use(std::shared_ptr<DiskUseGate> gate) {
  if (gate && gate->enter()) gate_ = std::move(gate);
}

DiskUseGate::Use::~Use() {
  if (gate_) gate_->leave();
}

bool DiskUseGate::enter() {
  uses_.fetch_add(1);
  if (!shut_.load()) return true;
  // The waiter may have seen this brief count, so it must drop through the notifying path.
  leave();
  return false;
}

void DiskUseGate::leave() {
  if (uses_.fetch_sub(1) != 1 || !shut_.load()) return;
  std::lock_guard lock(mu_);
  left_.notify_all();
}

void DiskUseGate::wait_for_uses() {
  std::unique_lock lock(mu_);
  left_.wait(lock, [&] { return uses_.load() == 0; });
}

}  // namespace tulv::data
