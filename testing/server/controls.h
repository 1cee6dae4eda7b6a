#pragma once

// The test controls of the gRPC service: a standing delay that every call waits out (the REST
// side of the executable waits out the same one), scripted faults per method (fail, delay, park
// until released), a log of calls with their requests and metadata, counters of calls and of open
// streams, the ways GetBlob misbehaves on request, and ending open streams with a chosen status.
//
// Thread-safety: every method may be called from any thread; all state is guarded by `mu_` and
// waiters sleep on `cv_`. Lock order: `TestControls::mu_` before `StreamSlot::mu_`; the wake hooks
// of streams (which take a repository's lock) are called only after `mu_` is released, and a
// repository never calls into the controls while holding its own lock. Method names are the
// protocol's ("GetBlob").

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tulv::test_server {

struct CallRecord {
  std::string method;
  // Every client metadata entry, "authorization" included, names lower-cased by gRPC.
  std::multimap<std::string, std::string> metadata;
  // The request messages (several for a client stream); empty when recording is off.
  std::vector<std::shared_ptr<const google::protobuf::Message>> requests;

  // The first request as its concrete type, or null.
  template <class T>
  const T* request() const {
    return requests.empty() ? nullptr : dynamic_cast<const T*>(requests.front().get());
  }
};

// The longest standing delay the executable and its admin command accept (ten minutes).
inline constexpr long kMaxStandingDelayMs = 600'000;

inline constexpr std::size_t kDefaultBlobChunkSize = 1 << 20;

// How GetBlob sends a blob. The defaults send it properly.
struct BlobMode {
  std::size_t chunk_size = kDefaultBlobChunkSize;
  bool omit_eof = false;       // no chunk carries the end-of-file mark
  int chunks_after_eof = 0;    // further chunks of junk after the marked one
  int fail_after_chunks = -1;  // >= 0: end with `fail_status` after that many chunks
  grpc::Status fail_status{grpc::StatusCode::UNAVAILABLE, "blob stream interrupted"};
  bool oversized_chunk = false;  // the first chunk carries 4 MiB + 1 bytes (padded with zeros)
  bool corrupt = false;          // the first byte sent is flipped
  int calls = -1;                // GetBlob calls that use this mode; -1: every call until reset
};

class TestControls {
 public:
  // --- Standing delay: every call of every method first waits this long, as if the service were
  // that far away (0, the default: no wait). Streams wait once, before their first message.
  void set_standing_delay(std::chrono::milliseconds delay);
  std::chrono::milliseconds standing_delay() const;
  // Waits out the standing delay; false when `cancelled` says the client gave up or the server
  // shuts down first.
  bool wait_standing_delay(const std::function<bool()>& cancelled);

  // --- Fault scripts: each method has a queue of steps; every call takes the next one.
  void fail_next(const std::string& method, int count, grpc::StatusCode code, std::string message);
  void delay_next(const std::string& method, int count, std::chrono::milliseconds delay);
  void park_next(const std::string& method, int count);
  // Calls of `method` now parked.
  int parked(const std::string& method) const;
  // Waits until at least `count` calls of `method` are parked; false on time-out.
  bool wait_parked(const std::string& method, int count, std::chrono::milliseconds timeout);
  // Lets `count` parked calls of `method` go on (every one when `count` < 0).
  void release(const std::string& method, int count = -1);
  // Drops every scripted step not yet taken and releases every parked call.
  void clear_faults();

  // --- Call log and counters.
  std::vector<CallRecord> calls(const std::string& method = "") const;
  void clear_calls();
  // Whether request messages are copied into the log (on by default).
  void set_record_requests(bool on);
  std::uint64_t call_count(const std::string& method) const;
  int open_streams(const std::string& method) const;
  // The most streams of `method` open at one time since the last `clear_calls`.
  int peak_open_streams(const std::string& method) const;
  // Waits until at least `count` streams of `method` are open; false on time-out.
  bool wait_open_streams(const std::string& method, int count, std::chrono::milliseconds timeout);
  // Waits until at most `count` streams of `method` are open; false on time-out.
  bool wait_open_streams_at_most(const std::string& method, int count,
                                 std::chrono::milliseconds timeout);

  // --- Answers without a message. The next `count` calls of `method` (GetCommit or ListTree)
  // are served as usual, then end with status OK without sending their answer.
  void omit_answer_next(const std::string& method, int count);

  // --- Lost answers. The next `count` calls of `method` (ApplyOps) take effect as usual, then end
  // UNAVAILABLE as if the connection had dropped before the answer reached the client.
  void lose_answer_next(const std::string& method, int count);

  // --- GetBlob.
  void set_blob_mode(BlobMode mode);
  void reset_blob_mode();

  // --- Streams. Ends every stream of `method` open now with `status` (OK ends it cleanly);
  // returns how many.
  int end_streams(const std::string& method, grpc::Status status);

  // --- Used by the service.
  // Counts the call and logs it (without its requests when recording is off).
  void log_call(CallRecord record);
  bool record_requests() const;
  // Runs the next scripted step of `method`: waits out a delay, waits while parked (until
  // released, or until `cancelled` says the client gave up), and returns a scripted failure.
  std::optional<grpc::Status> run_script(const std::string& method,
                                         const std::function<bool()>& cancelled);

  class StreamSlot;
  // Counts an open stream until the slot is dropped; `wake` interrupts the stream's waiting.
  std::shared_ptr<StreamSlot> open_stream(const std::string& method, std::function<void()> wake);
  // The mode for this GetBlob call (using up one of its `calls`).
  BlobMode take_blob_mode();
  // Whether this call of `method` ends without its answer (using up one of `omit_answer_next`).
  bool take_omit_answer(const std::string& method);
  // Whether this call of `method` loses its answer (using up one of `lose_answer_next`).
  bool take_lost_answer(const std::string& method);

  // Makes every parked call and every open stream end; later calls are not parked.
  void shut_down();
  bool shutting_down() const { return shutting_down_.load(); }

 private:
  enum class StepKind { Fail, Delay, Park };
  struct Step {
    StepKind kind;
    int count;
    grpc::Status status;
    std::chrono::milliseconds delay{0};
  };
  struct Counters {
    std::uint64_t calls = 0;
    int open_streams = 0;
    int peak_streams = 0;
    int parked = 0;
    int releases = 0;  // parked calls allowed to go on and not yet gone
  };
  void push_step(const std::string& method, Step step);
  void close_stream(const std::string& method, StreamSlot* slot);

  mutable std::mutex mu_;
  std::condition_variable cv_;                             // signalled under mu_ on every change
  std::map<std::string, std::deque<Step>> scripts_;        // guarded by mu_
  std::map<std::string, Counters> counters_;               // guarded by mu_
  std::vector<CallRecord> calls_;                          // guarded by mu_
  bool record_requests_ = true;                            // guarded by mu_
  BlobMode blob_mode_;                                     // guarded by mu_
  std::map<std::string, int> omit_answers_;                // guarded by mu_
  std::map<std::string, int> lost_answers_;                // guarded by mu_
  std::map<std::string, std::list<StreamSlot*>> streams_;  // guarded by mu_
  std::atomic<bool> shutting_down_{false};
  // Read by every call without the lock.
  std::atomic<std::int64_t> standing_delay_ms_{0};
};

// One open stream as the controls see it.
class TestControls::StreamSlot {
 public:
  StreamSlot(TestControls* owner, std::string method, std::function<void()> wake)
      : owner_(owner), method_(std::move(method)), wake_(std::move(wake)) {}
  ~StreamSlot();

  // Set once a test asked the stream to end; read by the stream's own thread.
  bool end_requested() const { return end_requested_.load(); }
  std::optional<grpc::Status> end_status() const;

 private:
  friend class TestControls;
  TestControls* owner_;
  std::string method_;
  std::function<void()> wake_;
  std::atomic<bool> end_requested_{false};
  mutable std::mutex mu_;
  std::optional<grpc::Status> status_;  // guarded by mu_
};

}  // namespace tulv::test_server
