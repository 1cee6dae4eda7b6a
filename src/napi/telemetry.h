#pragma once

// Log forwarding: every structured-logging event raised inside the span of a `TulvFileSystem`
// instance that has a log callback, at or above the instance's level, is turned into a
// `LogRecord` on the raising thread and queued to the JavaScript thread, where
// `deliver_log_record` calls the callback with it.
//
// An instance span is any span recorded with an unsigned 64-bit field `tulv_instance_id`; the
// first such span outwards from the event's own span names the instance. Events raised outside
// every instance span (the constructor, the background tasks) reach no callback.
//
// Thread-safety: the registry and the forwarding may be used from any thread; the Node-API parts
// (`LogCallback::create`, delivery) run on the JavaScript thread of the callback's environment.

#include <node_api.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "napi/js_error.h"
#include "util/log.h"

namespace tulv::napi {

inline constexpr std::string_view kInstanceIdField = "tulv_instance_id";
inline constexpr std::string_view kTelemetryTarget = "tulvfs_napi::telemetry";

// One event on its way to JavaScript.
struct LogRecord {
  using Value = std::variant<std::int64_t, std::uint64_t, bool, std::string>;

  log::Level level = log::Level::Info;
  std::string target;
  std::string message;
  // In the order the fields were first recorded; a name recorded twice keeps its first place
  // and its last value.
  std::vector<std::pair<std::string, Value>> fields;
  double timestamp = 0;  // milliseconds since the Unix epoch; 0 for a clock before it

  // The record of `event`: the event's own message, then each field by its kind, a field named
  // "message" replacing the message unless it is a number or a boolean.
  static LogRecord from_event(const log::Event& event);
};

// The instance's level from `telemetry.logLevel`: exactly "debug", "info" or "error" give that
// level, anything else (absent included) WARN.
log::Level instance_level(const std::optional<std::string>& log_level);

// The thread-safe function over one instance's callback. Its Node-API finaliser (which runs when
// the environment goes away) marks it aborted; from then on nothing is queued or released.
// The function is unreferenced: it never keeps the event loop alive by itself.
class LogCallback {
 public:
  // On the JavaScript thread. Fails with the status of the failed creation when `callback` is
  // not a function.
  static std::expected<std::shared_ptr<LogCallback>, JsError> create(napi_env env,
                                                                     napi_value callback);
  // Releases the function unless it was finalised already; records queued before are still
  // delivered.
  ~LogCallback();
  LogCallback(const LogCallback&) = delete;
  LogCallback& operator=(const LogCallback&) = delete;

  // Queues `record` without blocking, unless the function was finalised.
  void queue(std::unique_ptr<LogRecord> record) const;

 private:
  LogCallback() = default;
  static void on_finalize(napi_env env, void* data, void* hint);

  mutable std::shared_mutex mu_;
  napi_threadsafe_function tsfn_ = nullptr;  // set once at creation, then read under mu_
  bool aborted_ = false;                     // guarded by mu_
};

struct LogCallbackEntry {
  log::Level level;
  std::shared_ptr<LogCallback> callback;
};

// The process-wide map from instance id to the instance's level and callback.
class LogCallbackRegistry {
 public:
  static void insert(std::uint64_t instance_id, LogCallbackEntry entry);
  // Null when the instance has no entry.
  static std::shared_ptr<const LogCallbackEntry> find(std::uint64_t instance_id);
  // Removes the entry; the caller drops it (releasing the function) outside the map's locks.
  static std::shared_ptr<const LogCallbackEntry> remove(std::uint64_t instance_id);
};

// Adds the forwarding subscriber to the process's log dispatcher; only the first call acts.
void install_log_dispatcher();

// Removes the instance's registration and releases its callback (when it was the last holder).
void unregister_log_callback(std::uint64_t instance_id);

// The instance span: `tulv_fs` at INFO with target `tulvfs_napi::telemetry` and the instance id.
log::Span make_instance_span(std::uint64_t instance_id);

// The instance a span chain belongs to: the first span outwards from `span` recorded with an
// unsigned `tulv_instance_id`.
std::optional<std::uint64_t> instance_of(const std::shared_ptr<const log::SpanData>& span);

}  // namespace tulv::napi
