/*
 * Dispatches spans and events to the installed subscribers on the raising thread. A per-thread
 * stack of entered spans supplies the parent of a new span or event, while one atomic minimum
 * level lets uninteresting calls return early. Installing, removing or refreshing subscribers
 * recomputes that minimum, and a change to the list publishes a new copy instead of editing the
 * shared one.
 */
#include "util/log.h"

#include <algorithm>

#include "util/no_destructor.h"

namespace tulv::log {

namespace detail {
// Starts above Error, so nothing is enabled until a subscriber is added.
std::atomic<std::uint8_t> g_min_level{kNobody};
}  // namespace detail

namespace {

using SubscriberList = std::vector<std::shared_ptr<Subscriber>>;

// Copy-on-write: raising an event copies the pointer under a short lock and walks the list
// without it, so a subscriber's callbacks never run under the lock that adding one takes.
struct SubscriberRegistry {
  std::mutex mu;
  std::shared_ptr<const SubscriberList> list = std::make_shared<const SubscriberList>();

  std::shared_ptr<const SubscriberList> load() {
    std::lock_guard lock(mu);
    return list;
  }
};

// Never destroyed: pool workers and background tasks may still log while the process exits.
SubscriberRegistry& registry() {
  static util::NoDestructor<SubscriberRegistry> r;
  return *r;
}
// Held by writers across the whole copy, change and publish sequence. With only the registry's
// lock, two concurrent adds could copy the same list and one would be lost.
std::mutex& subscribers_write_mu() {
  static util::NoDestructor<std::mutex> mu;
  return *mu;
}

// The spans entered on this thread, innermost last.
thread_local std::vector<std::shared_ptr<const SpanData>> t_entered;

// Takes the lowest level wanted: with subscribers at Warn (3) and Debug (1) the minimum is 1, so
// Info (2) passes and Trace (0) does not. An empty list leaves 0xff, which no level reaches.
void recompute_interest(const SubscriberList& list) {
  std::uint8_t min = detail::kNobody;
  for (const auto& s : list) min = std::min(min, static_cast<std::uint8_t>(s->min_level()));
  detail::g_min_level.store(min, std::memory_order_relaxed);
}

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "ERROR";
}

std::vector<Field> SpanData::fields() const {
  std::lock_guard lock(mu_);
  return fields_;
}

void SpanData::record(Field field) const {
  std::lock_guard lock(mu_);
  for (auto& f : fields_) {
    if (f.name == field.name) {
      f.value = std::move(field.value);
      return;
    }
  }
  fields_.push_back(std::move(field));
}

Span Span::make(Level level, std::string_view name, std::string_view target,
                std::initializer_list<Field> fields) {
  // The top entry may itself be null when a none span was entered; the new span is then a root.
  auto parent = t_entered.empty() ? nullptr : t_entered.back();
  auto data = std::make_shared<const SpanData>(level, name, target, std::move(parent),
                                               std::vector<Field>(fields));
  auto list = registry().load();
  for (const auto& s : *list) {
    if (level >= s->min_level()) s->on_span(*data);
  }
  return Span(std::move(data), true);
}

Span Span::create(Level level, std::string_view name, std::string_view target,
                  std::initializer_list<Field> fields) {
  if (!enabled(level)) {
    // Passing false as the second argument makes record() on this handle a no-op, so fields meant
    // for the skipped span do not land on its parent.
    return Span(t_entered.empty() ? nullptr : t_entered.back(), false);
  }
  return make(level, name, target, fields);
}

Span Span::create_always(Level level, std::string_view name, std::string_view target,
                         std::initializer_list<Field> fields) {
  return make(level, name, target, fields);
}

Span Span::current() {
  if (t_entered.empty()) return Span();
  return Span(t_entered.back(), true);
}

SpanEnter Span::enter() const { return SpanEnter(data_); }

void Span::record(Field field) const {
  if (data_ && owned_) data_->record(std::move(field));
}

SpanEnter::SpanEnter(std::shared_ptr<const SpanData> data) : active_(true) {
  // A null span is pushed too, so the guard's pop stays balanced and the outer spans are hidden
  // meanwhile.
  t_entered.push_back(std::move(data));
}

SpanEnter::~SpanEnter() {
  // Pops whatever is on top without checking that it is this guard's span, hence the reverse
  // release order. A moved-from guard is inactive and pops nothing.
  if (active_ && !t_entered.empty()) t_entered.pop_back();
}

Span span_for_task(TaskSpan mode) { return mode == TaskSpan::Inherit ? Span::current() : Span(); }

void add_subscriber(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lock(subscribers_write_mu());
  auto next = std::make_shared<SubscriberList>(*registry().load());
  next->push_back(std::move(subscriber));
  recompute_interest(*next);
  // Declared outside the inner block so that the replaced list, if this was its last reference, is
  // freed after the registry's lock is released.
  std::shared_ptr<const SubscriberList> old;
  {
    std::lock_guard lock(registry().mu);
    old = std::exchange(registry().list, std::move(next));
  }
}

// Does not wait for emits in progress: a thread that loaded the earlier list may still call the
// subscriber after this returns, kept alive by that list's reference.
void remove_subscriber(const Subscriber* subscriber) {
  std::lock_guard lock(subscribers_write_mu());
  auto next = std::make_shared<SubscriberList>(*registry().load());
  std::erase_if(*next, [&](const auto& s) { return s.get() == subscriber; });
  recompute_interest(*next);
  std::shared_ptr<const SubscriberList> old;
  {
    std::lock_guard lock(registry().mu);
    old = std::exchange(registry().list, std::move(next));
  }
}

void refresh_interest() {
  std::lock_guard lock(subscribers_write_mu());
  recompute_interest(*registry().load());
}

void emit(Level level, std::string_view target, std::string message,
          std::initializer_list<Field> fields, ParentKind parent_kind,
          const Span* explicit_parent) {
  // Repeated here for callers that do not go through TULV_LOG.
  if (!enabled(level)) return;
  auto list = registry().load();
  Event event{level,
              target,
              std::move(message),
              std::vector<Field>(fields),
              nullptr,
              std::chrono::system_clock::now()};
  switch (parent_kind) {
    case ParentKind::Current:
      if (!t_entered.empty()) event.parent = t_entered.back();
      break;
    case ParentKind::Explicit:
      if (explicit_parent != nullptr) event.parent = explicit_parent->data();
      break;
    case ParentKind::None:
      break;
  }
  for (const auto& s : *list) {
    // The global minimum only shows that some subscriber wants the level, so each one is checked
    // again.
    if (level >= s->min_level()) s->on_event(event);
  }
}

}  // namespace tulv::log
