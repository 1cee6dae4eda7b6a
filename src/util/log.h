#pragma once

// Structured logging: spans that name the operation in progress and events with a level, a
// target (the module path of the logging site), a message and typed fields.
//
// Nothing is written anywhere by this file. Events and spans go to the subscribers installed on
// the process-wide dispatcher (the JavaScript log forwarding, or a `CaptureSink` in tests). With
// no subscriber interested in a level, a span or event at that level costs one relaxed atomic
// load: `TULV_LOG` does not even evaluate its arguments.
//
// Span parents are fixed at creation: the span entered on the creating thread at that moment.
// A span can be carried to another thread by copying its `Span` handle and entering it there.
//
// Thread-safety: everything here may be called from any thread. A `SpanEnter` guard must be
// released on the thread that made it, in reverse order of entering.

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tulv::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
const char* level_name(Level level);

// A value recorded by its debug form rather than as text: a logged error, an id, a list.
struct DebugText {
  std::string text;
  friend bool operator==(const DebugText&, const DebugText&) = default;
};

// The kinds a field value is recorded as; anything else is recorded as `DebugText`.
using FieldValue = std::variant<std::int64_t, std::uint64_t, bool, std::string, DebugText>;

struct Field {
  // Field names are string literals at every logging site, so only the view is kept.
  std::string_view name;
  FieldValue value;

  Field(std::string_view n, bool v) : name(n), value(v) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) Field(std::string_view n, T v)
      : name(n), value(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Field(std::string_view n, T v)
      : name(n), value(static_cast<std::uint64_t>(v)) {}
  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, DebugText v) : name(n), value(std::move(v)) {}
};

// Marks a value to be recorded by its debug form.
inline DebugText debug(std::string text) { return DebugText{std::move(text)}; }

// One span as recorded by the dispatcher. Shared by every handle to it and by its children.
class SpanData {
 public:
  SpanData(Level level, std::string_view name, std::string_view target,
           std::shared_ptr<const SpanData> parent, std::vector<Field> fields)
      : level_(level),
        name_(name),
        target_(target),
        parent_(std::move(parent)),
        fields_(std::move(fields)) {}

  Level level() const { return level_; }
  std::string_view name() const { return name_; }
  std::string_view target() const { return target_; }
  const std::shared_ptr<const SpanData>& parent() const { return parent_; }

  // The fields in recording order; a name recorded again keeps its place and takes the value.
  std::vector<Field> fields() const;
  void record(Field field) const;

 private:
  const Level level_;
  const std::string_view name_;    // a literal at every site
  const std::string_view target_;  // a literal at every site
  const std::shared_ptr<const SpanData> parent_;
  mutable std::mutex mu_;
  mutable std::vector<Field> fields_;  // guarded by mu_
};

class SpanEnter;

// A handle to a span, or to nothing. Cheap to copy.
class Span {
 public:
  Span() = default;

  // A span whose parent is the span entered on this thread. When no subscriber wants `level`,
  // no span is recorded and the handle stands for the current parent instead, so that events
  // raised inside it, and spans carried from it to other threads, keep their ancestry.
  static Span create(Level level, std::string_view name, std::string_view target,
                     std::initializer_list<Field> fields = {});
  // Always recorded, whatever the subscribers want (the instance span that tags a chain).
  static Span create_always(Level level, std::string_view name, std::string_view target,
                            std::initializer_list<Field> fields = {});
  // The innermost span entered on this thread, or none.
  static Span current();

  // Makes this span the current one on this thread until the guard goes away.
  [[nodiscard]] SpanEnter enter() const;
  // Adds or replaces a field of the span (a no-op on a span that was not recorded).
  void record(Field field) const;

  const std::shared_ptr<const SpanData>& data() const { return data_; }
  bool is_none() const { return data_ == nullptr; }

 private:
  static Span make(Level level, std::string_view name, std::string_view target,
                   std::initializer_list<Field> fields);
  explicit Span(std::shared_ptr<const SpanData> data, bool owned)
      : data_(std::move(data)), owned_(owned) {}
  std::shared_ptr<const SpanData> data_;
  bool owned_ = false;  // false when the handle stands for its parent
};

class SpanEnter {
 public:
  SpanEnter(SpanEnter&& other) noexcept : active_(std::exchange(other.active_, false)) {}
  SpanEnter& operator=(SpanEnter&&) = delete;
  SpanEnter(const SpanEnter&) = delete;
  ~SpanEnter();

 private:
  friend class Span;
  explicit SpanEnter(std::shared_ptr<const SpanData> data);
  bool active_ = false;
};

// Whether work handed to another thread (a pool task, a spawned task) runs inside the span
// that was current where it was handed over, so its events reach the call that started it, or
// inside none: background work that belongs to no call (a sweeper, a cache teardown) must say so.
enum class TaskSpan : std::uint8_t { Inherit, None };

// The span a task handed over now should enter where it runs: the current one for `Inherit`,
// none for `None`. Entering the none span hides whatever the running thread had entered.
Span span_for_task(TaskSpan mode);

// Which span an event belongs to.
enum class ParentKind { Current, Explicit, None };

struct Event {
  Level level;
  std::string_view target;
  std::string message;
  std::vector<Field> fields;
  // The span the event was raised in: the current one, an explicit one, or none.
  std::shared_ptr<const SpanData> parent;
  std::chrono::system_clock::time_point time;
};

// Receives every span and event at or above its `min_level`. Calls arrive on the raising
// thread, with no lock of the dispatcher held; implementations must be thread-safe and must not
// block.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual Level min_level() const = 0;
  virtual void on_span(const SpanData& /*span*/) {}
  virtual void on_event(const Event& event) = 0;
};

// The process-wide dispatcher. Subscribers are held by shared pointer and removed explicitly.
void add_subscriber(std::shared_ptr<Subscriber> subscriber);
void remove_subscriber(const Subscriber* subscriber);
// Re-reads the subscribers' `min_level` after one of them changed it.
void refresh_interest();

// Whether any subscriber wants events of `level`.
bool enabled(Level level);

// Raises an event. Prefer `TULV_LOG`, which skips argument evaluation when nobody listens.
void emit(Level level, std::string_view target, std::string message,
          std::initializer_list<Field> fields = {}, ParentKind parent_kind = ParentKind::Current,
          const Span* explicit_parent = nullptr);

namespace detail {
extern std::atomic<std::uint8_t> g_min_level;  // most verbose level any subscriber wants
constexpr std::uint8_t kNobody = 0xff;
}  // namespace detail

inline bool enabled(Level level) {
  return static_cast<std::uint8_t>(level) >= detail::g_min_level.load(std::memory_order_relaxed);
}

}  // namespace tulv::log

// TULV_LOG(tulv::log::Level::Warn, "tulv_dev::client::vcs", "retrying", {"attempt", n}, ...)
#define TULV_LOG(level, target, message, ...)                         \
  do {                                                                \
    if (::tulv::log::enabled(level)) {                                \
      ::tulv::log::emit((level), (target), (message), {__VA_ARGS__}); \
    }                                                                 \
  } while (0)
#define TULV_TRACE(target, message, ...) \
  TULV_LOG(::tulv::log::Level::Trace, target, message, __VA_ARGS__)
#define TULV_DEBUG(target, message, ...) \
  TULV_LOG(::tulv::log::Level::Debug, target, message, __VA_ARGS__)
#define TULV_INFO(target, message, ...) \
  TULV_LOG(::tulv::log::Level::Info, target, message, __VA_ARGS__)
#define TULV_WARN(target, message, ...) \
  TULV_LOG(::tulv::log::Level::Warn, target, message, __VA_ARGS__)
#define TULV_ERROR(target, message, ...) \
  TULV_LOG(::tulv::log::Level::Error, target, message, __VA_ARGS__)
