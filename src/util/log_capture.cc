/*
 * Captures events through a private subscriber that the sink and the dispatcher's list both hold
 * by shared pointer. The raising thread builds its copy first and takes the lock only to append
 * it. Readers get a copy of the stored events, so later logging or a clear does not change what
 * they hold.
 */
#include "util/log_capture.h"

#include <fmt/format.h>

namespace tulv::log {

class CaptureSink::Sub : public Subscriber {
 public:
  explicit Sub(Level min) : min_(min) {}
  Level min_level() const override { return min_; }

  void on_event(const Event& event) override {
    // Target and field names are views in the event; they become owned strings here, so a captured
    // event does not depend on the originals.
    CapturedEvent c{event.level, std::string(event.target), event.message, {}, {}};
    for (const auto& f : event.fields) c.fields.emplace_back(std::string(f.name), f.value);
    // Follows parent links outwards: an event in "read" inside "mount" yields {"read", "mount"}.
    for (auto s = event.parent; s; s = s->parent()) c.spans.emplace_back(s->name());
    std::lock_guard lock(mu_);
    events_.push_back(std::move(c));
  }

  Level min_;
  mutable std::mutex mu_;
  std::vector<CapturedEvent> events_;  // guarded by mu_
};

CaptureSink::CaptureSink(Level min_level) : sub_(std::make_shared<Sub>(min_level)) {
  add_subscriber(sub_);
}

CaptureSink::~CaptureSink() { remove_subscriber(sub_.get()); }

std::vector<CapturedEvent> CaptureSink::events() const {
  std::lock_guard lock(sub_->mu_);
  return sub_->events_;
}

std::vector<CapturedEvent> CaptureSink::with_message(std::string_view message) const {
  std::vector<CapturedEvent> out;
  // events() returns a fresh copy, so moving matches out leaves the stored events intact.
  for (auto& e : events()) {
    if (e.message == message) out.push_back(std::move(e));
  }
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(sub_->mu_);
  sub_->events_.clear();
}

std::optional<FieldValue> CapturedEvent::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::string CapturedEvent::field_text(std::string_view name) const {
  auto v = field(name);
  // A missing field gives the same result as one holding empty text; use field() to tell them
  // apart.
  if (!v) return {};
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, DebugText>) {
          return x.text;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else {
          return fmt::format("{}", x);
        }
      },
      *v);
}

}  // namespace tulv::log
