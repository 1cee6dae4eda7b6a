/*
 * Carries log events from the threads that raise them to the JavaScript callback of the instance
 * they belong to. The subscriber resolves the event's span chain to an instance id, looks up that
 * id's entry, compares levels, builds a self-contained record and queues it; `deliver_log_record`
 * later takes the record over on the JavaScript thread and converts it. The registry and the
 * verbosity threshold derived from it are process-wide, and registering or removing an instance
 * recomputes the threshold. The subscriber has to be installed once before events reach this path.
 */
#include "napi/telemetry.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "napi/arguments.h"
#include "napi/js_value.h"
#include "util/concurrent_map.h"

namespace tulv::napi {

namespace {

// Allocated once and deliberately not destroyed, so a thread that still logs while the process
// exits does not touch a map whose destructor has run.
util::ConcurrentMap<std::uint64_t, std::shared_ptr<const LogCallbackEntry>>& registry() {
  static auto* map =
      new util::ConcurrentMap<std::uint64_t, std::shared_ptr<const LogCallbackEntry>>();
  return *map;
}

// The most verbose level any registered instance wants; ERROR while none is registered. Events
// below it are not even raised, so an idle process pays nothing for the forwarding.
std::atomic<std::uint8_t> g_interest{static_cast<std::uint8_t>(log::Level::Error)};
std::mutex g_interest_mu;  // orders recomputations so the last change is the one in force

// Call this after changing the map, since it scans the entries as they stand. The minimum works
// because more verbose levels have smaller values: with entries at Warn and Debug the result is
// Debug, and once the Debug entry is removed it is Warn.
void recompute_interest() {
  std::lock_guard lock(g_interest_mu);
  auto level = static_cast<std::uint8_t>(log::Level::Error);
  registry().for_each([&](const std::uint64_t&, const std::shared_ptr<const LogCallbackEntry>& e) {
    level = std::min(level, static_cast<std::uint8_t>(e->level));
  });
  // Relaxed order is enough: the value is only a coarse filter, and `forward_event` checks the
  // level again against the entry itself.
  g_interest.store(level, std::memory_order_relaxed);
  log::refresh_interest();
}

void forward_event(const log::Event& event) {
  if (!event.parent) return;
  auto id = instance_of(event.parent);
  if (!id) return;
  auto entry = LogCallbackRegistry::find(*id);
  // The process-wide threshold is the lowest of all instances, so it lets through too much for
  // some. With one instance at Debug and another at Error, a Debug event of the second gets this
  // far and stops here.
  if (!entry || event.level < entry->level) return;
  auto record = std::make_unique<LogRecord>(LogRecord::from_event(event));
  // The instance may have been dropped while the record was built.
  entry = LogCallbackRegistry::find(*id);
  if (!entry) return;
  // The local `entry` keeps the callback alive through this call even if another thread
  // unregisters the instance meanwhile.
  entry->callback->queue(std::move(record));
}

// Holds no state of its own; both methods work on process-wide data, so a single subscriber serves
// every instance.
class TelemetryLayer final : public log::Subscriber {
 public:
  log::Level min_level() const override {
    return static_cast<log::Level>(g_interest.load(std::memory_order_relaxed));
  }
  void on_event(const log::Event& event) override { forward_event(event); }
};

// Overwrites in place or appends, keeping names unique: a=1, b=2, a=3 ends as a=3, b=2. The search
// is linear in the number of fields.
void set_field(LogRecord& r, std::string_view name, LogRecord::Value value) {
  for (auto& [n, v] : r.fields) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  r.fields.emplace_back(std::string(name), std::move(value));
}

// Builds the JavaScript form of `record`; a failed Node-API call leaves an exception pending or
// returns its status.
napi_status build_record_object(napi_env env, const LogRecord& record, napi_value* out) {
  // `s` is the running status shared with the lambdas below. After the first failure `define` does
  // nothing, so the calls can follow one another unchecked and the first error is the one
  // returned. `out` may be left unset on failure, so check the status before using it.
  napi_status s = napi_ok;
  // Properties are defined, not assigned: a setter the page put on Object.prototype under a
  // record's or a field's name never runs.
  auto define = [&](napi_value obj, const char* utf8name, napi_value name, napi_value v) {
    if (s != napi_ok) return;
    // A null value means that making the string failed; `make_string` gives no status, so a
    // generic one stands in.
    if (v == nullptr) {
      s = napi_generic_failure;
      return;
    }
    // Node-API takes the key from either `utf8name` or `name`, the other being null: `put` passes
    // literals as the first, the loop over the fields passes made strings as the second. The
    // attributes equal those of an ordinary assigned property.
    const napi_property_descriptor property{
        utf8name,
        name,
        nullptr,
        nullptr,
        nullptr,
        v,
        static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable),
        nullptr};
    s = napi_define_properties(env, obj, 1, &property);
  };
  auto put = [&](napi_value obj, const char* name, napi_value v) { define(obj, name, nullptr, v); };
  napi_value obj = nullptr;
  if ((s = napi_create_object(env, &obj)) != napi_ok) return s;
  put(obj, "level", make_string(env, log::level_name(record.level)));
  put(obj, "target", make_string(env, record.target));
  put(obj, "message", make_string(env, record.message));
  napi_value ts = nullptr;
  if (s == napi_ok) s = napi_create_double(env, record.timestamp, &ts);
  put(obj, "timestamp", ts);
  napi_value fields = nullptr;
  if (s == napi_ok) s = napi_create_object(env, &fields);
  for (const auto& [name, value] : record.fields) {
    if (s != napi_ok) break;
    napi_value v = nullptr;
    if (auto* i = std::get_if<std::int64_t>(&value)) {
      s = napi_create_int64(env, *i, &v);
    } else if (auto* u = std::get_if<std::uint64_t>(&value)) {
      // Casting 2^63 or more to a signed integer would turn it negative (18446744073709551615
      // would show as -1), so such values go as decimal text. Smaller ones become JavaScript
      // numbers, which are exact only up to 2^53.
      if (*u >= (std::uint64_t{1} << 63)) {
        v = make_string(env, std::to_string(*u));
      } else {
        s = napi_create_int64(env, static_cast<std::int64_t>(*u), &v);
      }
    } else if (auto* b = std::get_if<bool>(&value)) {
      s = napi_get_boolean(env, *b, &v);
    } else {
      v = make_string(env, std::get<std::string>(value));
    }
    if (s == napi_ok) {
      napi_value key = make_string(env, name);
      if (key == nullptr) s = napi_generic_failure;
      define(fields, nullptr, key, v);
    }
  }
  put(obj, "fields", fields);
  *out = obj;
  return s;
}

// Delivery has no JavaScript caller that could catch a throw, so the error goes to the process's
// uncaught-exception handling. An exception already pending, such as one the callback threw, is
// cleared and raised as it is; `message` is used only when there is none.
void raise_fatal(napi_env env, napi_status status, const char* message) {
  napi_value error = nullptr;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_get_and_clear_last_exception(env, &error);
  } else {
    error = make_js_error(env, JsError::of(status, message));
  }
  if (error != nullptr) napi_fatal_exception(env, error);
}

// The call into JavaScript of every instance's thread-safe function.
void deliver_log_record(napi_env env, napi_value js_callback, void* /*context*/, void* data) {
  // Takes back the ownership that `queue` gave up, before any return, so the record is freed on
  // every path, teardown included.
  std::unique_ptr<LogRecord> record(static_cast<LogRecord*>(data));
  if (env == nullptr || js_callback == nullptr) return;  // the function is being torn down
  napi_value obj = nullptr;
  napi_status s = build_record_object(env, *record, &obj);
  if (s != napi_ok) {
    raise_fatal(env, s, "Failed to build the log record");
    return;
  }
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  napi_value result = nullptr;
  s = napi_call_function(env, undefined, js_callback, 1, &obj, &result);
  if (s != napi_ok) raise_fatal(env, s, "Call JavaScript callback failed in threadsafe function");
}

}  // namespace

// Text is copied into the record because it is read later on another thread, when the event may be
// gone. With the message "a", a text field message="b" makes the message "b", while message=7
// leaves "a" and is kept as an ordinary field.
LogRecord LogRecord::from_event(const log::Event& event) {
  LogRecord r;
  r.level = event.level;
  r.target = std::string(event.target);
  r.message = event.message;
  for (const auto& f : event.fields) {
    const bool is_message = f.name == "message";
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (is_message) {
              r.message = v;
            } else {
              set_field(r, f.name, v);
            }
          } else if constexpr (std::is_same_v<T, log::DebugText>) {
            if (is_message) {
              r.message = v.text;
            } else {
              set_field(r, f.name, v.text);
            }
          } else {
            set_field(r, f.name, v);
          }
        },
        f.value);
  }
  auto since = event.time.time_since_epoch();
  if (since.count() >= 0) {
    // Whole seconds are split off first and the remainder added as a fraction: 1.5 s after the
    // epoch gives 1 and 500000000 ns, hence 1500.0. Parts of a millisecond survive as decimals.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    r.timestamp =
        (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
  }
  return r;
}

// The comparison is case-sensitive, so "DEBUG" gives Warn; "warn" has no branch of its own and
// reaches the same result through the default.
log::Level instance_level(const std::optional<std::string>& log_level) {
  if (!log_level) return log::Level::Warn;
  if (*log_level == "debug") return log::Level::Debug;
  if (*log_level == "info") return log::Level::Info;
  if (*log_level == "error") return log::Level::Error;
  return log::Level::Warn;
}

std::expected<std::shared_ptr<LogCallback>, JsError> LogCallback::create(napi_env env,
                                                                         napi_value callback) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, callback, &type) == napi_ok && type != napi_function) {
    return std::unexpected(JsError::of(
        napi_invalid_arg,
        fmt::format("logCallback: expected a function, got {}", kind_shown(env, callback))));
  }
  std::shared_ptr<LogCallback> box(new LogCallback());
  // The finaliser can run after the `LogCallback` is destroyed, since the destructor's release is
  // what leads to it. A weak pointer lets it notice that; a strong one would keep the object alive
  // and the destructor would never get to release the function.
  auto* finalize_data = new std::weak_ptr<LogCallback>(box);
  napi_value name = make_string(env, "tulvfs log callback");
  // The 0 is an unlimited queue, so a slow callback does not make queueing fail as full. The 1 is
  // the initial thread count, the single hold that the destructor gives back.
  napi_status s = napi_create_threadsafe_function(env, callback, nullptr, name, 0, 1, finalize_data,
                                                  &LogCallback::on_finalize, nullptr,
                                                  deliver_log_record, &box->tsfn_);
  if (s != napi_ok) {
    // The finaliser does not run for a function that was never created, so its data is freed here.
    delete finalize_data;
    box->aborted_ = true;  // nothing to release
    return std::unexpected(
        JsError::of(s, "Failed to create threadsafe function for the log callback"));
  }
  // Pending method calls keep the loop alive through their own functions; this one must not
  // keep a finished script running.
  napi_unref_threadsafe_function(env, box->tsfn_);
  return box;
}

void LogCallback::on_finalize(napi_env /*env*/, void* data, void* /*hint*/) {
  std::unique_ptr<std::weak_ptr<LogCallback>> weak(static_cast<std::weak_ptr<LogCallback>*>(data));
  if (auto box = weak->lock()) {
    // The exclusive lock waits for `queue` calls in progress, so none uses the function after
    // this. It is declared inside the scope of `box` and so unlocks first: if `box` is the last
    // reference, the destructor locks the same mutex and would otherwise deadlock.
    std::unique_lock lock(box->mu_);
    box->aborted_ = true;
  }
}

LogCallback::~LogCallback() {
  std::unique_lock lock(mu_);
  // After finalisation the handle is no longer valid, so it must not be released again.
  if (!aborted_ && tsfn_ != nullptr) napi_release_threadsafe_function(tsfn_, napi_tsfn_release);
}

void LogCallback::queue(std::unique_ptr<LogRecord> record) const {
  // Shared, so that several logging threads can queue at once while the finaliser and destructor
  // are kept out.
  std::shared_lock lock(mu_);
  if (aborted_) return;
  if (napi_call_threadsafe_function(tsfn_, record.get(), napi_tsfn_nonblocking) == napi_ok) {
    // The JavaScript thread may already have freed the record by now; `release` only forgets the
    // pointer without reading it. When the call fails, the `unique_ptr` frees the record instead.
    record.release();  // delivery owns it now
  }
}

void LogCallbackRegistry::insert(std::uint64_t instance_id, LogCallbackEntry entry) {
  registry().insert_or_assign(instance_id,
                              std::make_shared<const LogCallbackEntry>(std::move(entry)));
  recompute_interest();
}

std::shared_ptr<const LogCallbackEntry> LogCallbackRegistry::find(std::uint64_t instance_id) {
  return registry().get(instance_id).value_or(nullptr);
}

std::shared_ptr<const LogCallbackEntry> LogCallbackRegistry::remove(std::uint64_t instance_id) {
  auto removed = registry().take(instance_id).value_or(nullptr);
  // Removing an unknown id changes nothing, so the scan is skipped.
  if (removed) recompute_interest();
  return removed;
}

void install_log_dispatcher() {
  static std::once_flag once;
  // Threads that arrive during the first call wait until the subscriber has been added.
  std::call_once(once, [] { log::add_subscriber(std::make_shared<TelemetryLayer>()); });
}

void unregister_log_callback(std::uint64_t instance_id) {
  auto removed = LogCallbackRegistry::remove(instance_id);
  removed.reset();  // releases the function when no logging thread still holds it
}

// The id must be recorded as an unsigned 64-bit value, because `instance_of` ignores the field in
// any other kind.
log::Span make_instance_span(std::uint64_t instance_id) {
  return log::Span::create_always(log::Level::Info, "tulv_fs", kTelemetryTarget,
                                  {log::Field(kInstanceIdField, instance_id)});
}

// The innermost tagged span wins: an event in a span tagged 7 inside one tagged 3 belongs to 7. If
// one span records the id more than once, its last unsigned value counts. A span whose id has
// another type is passed over and the walk goes on outwards.
std::optional<std::uint64_t> instance_of(const std::shared_ptr<const log::SpanData>& span) {
  for (const log::SpanData* s = span.get(); s != nullptr; s = s->parent().get()) {
    std::optional<std::uint64_t> tag;
    for (const auto& f : s->fields()) {
      if (f.name != kInstanceIdField) continue;
      if (auto* v = std::get_if<std::uint64_t>(&f.value)) tag = *v;
    }
    if (tag) return tag;
  }
  return std::nullopt;
}

}  // namespace tulv::napi
