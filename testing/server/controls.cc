/*
 * Holds the switches by which a test steers calls running on other threads. The test side queues
 * steps, adds to counts or sets modes; the serving side takes them call by call, so a take both
 * reads and uses up. Parked and open-stream counts flow back through `cv_`, on which the wait
 * methods sleep. Streams are ended through their slots: a flag and perhaps a status are set, then
 * the wake hook runs.
 */
#include "testing/server/controls.h"

#include <algorithm>
#include <thread>

namespace tulv::test_server {

namespace {

// How often a parked or delayed call looks whether its client gave up.
constexpr std::chrono::milliseconds kPollPeriod{20};

}  // namespace

// Dropping the last reference takes the owner's `mu_`, so it must not happen while that lock is
// held, and the controls must outlive their slots.
TestControls::StreamSlot::~StreamSlot() { owner_->close_stream(method_, this); }

std::optional<grpc::Status> TestControls::StreamSlot::end_status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void TestControls::set_standing_delay(std::chrono::milliseconds delay) {
  standing_delay_ms_ = std::max<std::int64_t>(0, delay.count());
}

std::chrono::milliseconds TestControls::standing_delay() const {
  return std::chrono::milliseconds(standing_delay_ms_.load());
}

// The delay is read once, so a later change does not shorten or stretch a wait already begun. With
// no delay the answer is true without asking `cancelled`.
bool TestControls::wait_standing_delay(const std::function<bool()>& cancelled) {
  auto delay = standing_delay();
  if (delay.count() == 0) return true;
  auto until = std::chrono::steady_clock::now() + delay;
  // A plain sleep in short steps: the calls waiting here must not contend for `mu_`.
  for (auto now = std::chrono::steady_clock::now(); now < until;
       now = std::chrono::steady_clock::now()) {
    if (cancelled() || shutting_down_) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(until - now, kPollPeriod));
  }
  return true;
}

void TestControls::push_step(const std::string& method, Step step) {
  // `run_script` drops a step when its count falls to exactly 0; a step queued with 0 would go to
  // -1 and stay at the front.
  if (step.count <= 0) return;
  std::lock_guard lock(mu_);
  scripts_[method].push_back(std::move(step));
}

void TestControls::fail_next(const std::string& method, int count, grpc::StatusCode code,
                             std::string message) {
  push_step(method, Step{StepKind::Fail, count, grpc::Status(code, std::move(message)), {}});
}

void TestControls::delay_next(const std::string& method, int count,
                              std::chrono::milliseconds delay) {
  push_step(method, Step{StepKind::Delay, count, grpc::Status::OK, delay});
}

void TestControls::park_next(const std::string& method, int count) {
  push_step(method, Step{StepKind::Park, count, grpc::Status::OK, {}});
}

int TestControls::parked(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = counters_.find(method);
  return it == counters_.end() ? 0 : it->second.parked;
}

bool TestControls::wait_parked(const std::string& method, int count,
                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return counters_[method].parked >= count; });
}

void TestControls::release(const std::string& method, int count) {
  std::lock_guard lock(mu_);
  Counters& c = counters_[method];
  // Permits are capped at the calls parked now, so none is left over for a call that parks later.
  // With 3 parked and 1 permit open, a count of 1 gives 2 and a count of 5 gives 3.
  c.releases = count < 0 ? c.parked : std::min(c.parked, c.releases + count);
  cv_.notify_all();
}

void TestControls::clear_faults() {
  std::lock_guard lock(mu_);
  scripts_.clear();
  lost_answers_.clear();
  for (auto& [method, c] : counters_) c.releases = c.parked;
  cv_.notify_all();
}

void TestControls::log_call(CallRecord record) {
  std::lock_guard lock(mu_);
  counters_[record.method].calls += 1;
  if (!record_requests_) record.requests.clear();
  calls_.push_back(std::move(record));
  cv_.notify_all();
}

bool TestControls::record_requests() const {
  std::lock_guard lock(mu_);
  return record_requests_;
}

// An empty result lets the call go on; a status ends it. The step is used up before any waiting,
// so calls running at once take separate turns. `cancelled` is called with `mu_` held and so must
// not call back into methods that lock it.
std::optional<grpc::Status> TestControls::run_script(const std::string& method,
                                                     const std::function<bool()>& cancelled) {
  std::unique_lock lock(mu_);
  auto it = scripts_.find(method);
  if (it == scripts_.end() || it->second.empty()) return std::nullopt;
  // A copy, since the next line may pop the original and the waits below let other threads change
  // the queue.
  Step step = it->second.front();
  if (--it->second.front().count == 0) it->second.pop_front();
  switch (step.kind) {
    case StepKind::Fail:
      return step.status;
    case StepKind::Delay: {
      auto until = std::chrono::steady_clock::now() + step.delay;
      while (std::chrono::steady_clock::now() < until) {
        if (cancelled() || shutting_down_) return grpc::Status::CANCELLED;
        auto next = std::min(until, std::chrono::steady_clock::now() + kPollPeriod);
        cv_.wait_until(lock, next);
      }
      return std::nullopt;
    }
    case StepKind::Park: {
      // The reference stays good while the wait gives up `mu_`: map nodes do not move, and
      // counters are reset in place, not erased.
      Counters& c = counters_[method];
      c.parked += 1;
      cv_.notify_all();
      // A client giving up does not signal `cv_`, hence the short waits.
      while (c.releases == 0 && !shutting_down_ && !cancelled()) {
        cv_.wait_for(lock, kPollPeriod);
      }
      c.parked -= 1;
      // A permit outweighs a cancel or shutdown seen at the same time: the call uses it and goes
      // on. Lowering both counts together keeps `releases` at or below `parked`.
      bool released = c.releases > 0;
      if (released) c.releases -= 1;
      cv_.notify_all();
      if (!released) return grpc::Status::CANCELLED;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::vector<CallRecord> TestControls::calls(const std::string& method) const {
  std::lock_guard lock(mu_);
  std::vector<CallRecord> out;
  for (const CallRecord& r : calls_) {
    if (method.empty() || r.method == method) out.push_back(r);
  }
  return out;
}

void TestControls::clear_calls() {
  std::lock_guard lock(mu_);
  calls_.clear();
  for (auto& [method, c] : counters_) {
    c.calls = 0;
    // Streams still open stay counted, so a peak of 5 with 2 open restarts at 2.
    c.peak_streams = c.open_streams;
  }
}

void TestControls::set_record_requests(bool on) {
  std::lock_guard lock(mu_);
  record_requests_ = on;
}

std::uint64_t TestControls::call_count(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = counters_.find(method);
  return it == counters_.end() ? 0 : it->second.calls;
}

int TestControls::open_streams(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = counters_.find(method);
  return it == counters_.end() ? 0 : it->second.open_streams;
}

int TestControls::peak_open_streams(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = counters_.find(method);
  return it == counters_.end() ? 0 : it->second.peak_streams;
}

bool TestControls::wait_open_streams(const std::string& method, int count,
                                     std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return counters_[method].open_streams >= count; });
}

bool TestControls::wait_open_streams_at_most(const std::string& method, int count,
                                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return counters_[method].open_streams <= count; });
}

void TestControls::set_blob_mode(BlobMode mode) {
  std::lock_guard lock(mu_);
  blob_mode_ = std::move(mode);
}

void TestControls::reset_blob_mode() { set_blob_mode(BlobMode{}); }

void TestControls::omit_answer_next(const std::string& method, int count) {
  std::lock_guard lock(mu_);
  omit_answers_[method] += count;
}

bool TestControls::take_omit_answer(const std::string& method) {
  std::lock_guard lock(mu_);
  auto it = omit_answers_.find(method);
  if (it == omit_answers_.end() || it->second <= 0) return false;
  --it->second;
  return true;
}

void TestControls::lose_answer_next(const std::string& method, int count) {
  std::lock_guard lock(mu_);
  lost_answers_[method] += count;
}

bool TestControls::take_lost_answer(const std::string& method) {
  std::lock_guard lock(mu_);
  auto it = lost_answers_.find(method);
  if (it == lost_answers_.end() || it->second <= 0) return false;
  --it->second;
  return true;
}

BlobMode TestControls::take_blob_mode() {
  std::lock_guard lock(mu_);
  BlobMode mode = blob_mode_;
  // The copy above gives the last counted call its mode too: from 2, the first call leaves 1 and
  // the second restores the defaults. A value of -1 fails the first test and stays.
  if (blob_mode_.calls > 0 && --blob_mode_.calls == 0) blob_mode_ = BlobMode{};
  return mode;
}

std::shared_ptr<TestControls::StreamSlot> TestControls::open_stream(const std::string& method,
                                                                    std::function<void()> wake) {
  auto slot = std::make_shared<StreamSlot>(this, method, std::move(wake));
  std::lock_guard lock(mu_);
  streams_[method].push_back(slot.get());
  Counters& c = counters_[method];
  c.open_streams += 1;
  c.peak_streams = std::max(c.peak_streams, c.open_streams);
  // `shut_down` has already walked the list, so a stream opened after it must be told here.
  if (shutting_down_) slot->end_requested_ = true;
  cv_.notify_all();
  return slot;
}

void TestControls::close_stream(const std::string& method, StreamSlot* slot) {
  std::lock_guard lock(mu_);
  streams_[method].remove(slot);
  counters_[method].open_streams -= 1;
  cv_.notify_all();
}

int TestControls::end_streams(const std::string& method, grpc::Status status) {
  std::vector<std::function<void()>> wakes;
  int ended = 0;
  {
    std::lock_guard lock(mu_);
    // Slots listed here cannot vanish during the loop, because their destructor has to get `mu_`
    // to leave the list.
    for (StreamSlot* slot : streams_[method]) {
      ++ended;
      {
        std::lock_guard slot_lock(slot->mu_);
        slot->status_ = status;
      }
      // Set after the status, so a stream that sees the flag also finds the status.
      slot->end_requested_ = true;
      if (slot->wake_) wakes.push_back(slot->wake_);
    }
  }
  for (auto& wake : wakes) wake();
  return ended;
}

void TestControls::shut_down() {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mu_);
    // Changed under `mu_` though atomic: a waiter in `run_script` that has just checked the flag
    // is then asleep before the notify and does not miss it. No status is set, so `end_status`
    // stays empty unless `end_streams` gave one earlier.
    shutting_down_ = true;
    for (auto& [method, slots] : streams_) {
      for (StreamSlot* slot : slots) {
        slot->end_requested_ = true;
        if (slot->wake_) wakes.push_back(slot->wake_);
      }
    }
    cv_.notify_all();
  }
  for (auto& wake : wakes) wake();
}

}  // namespace tulv::test_server
