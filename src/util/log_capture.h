#pragma once

// A subscriber that keeps every event it receives, for tests that check what was logged.
// Installed on construction and removed on destruction; thread-safe.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/log.h"

namespace tulv::log {

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, FieldValue>> fields;
  // Names of the enclosing spans, innermost first.
  std::vector<std::string> spans;

  // The field's value, when the event has a field of that name.
  std::optional<FieldValue> field(std::string_view name) const;
  // The field as text: its text, its debug text or its number written out.
  std::string field_text(std::string_view name) const;
};

class CaptureSink {
 public:
  explicit CaptureSink(Level min_level = Level::Trace);
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<CapturedEvent> events() const;
  // Events whose message equals `message`.
  std::vector<CapturedEvent> with_message(std::string_view message) const;
  void clear();

 private:
  class Sub;
  std::shared_ptr<Sub> sub_;
};

}  // namespace tulv::log
