/*
 * Keeps gauges in one shared store and discards counter and histogram data. A gauge family joins
 * its name with the label values into a key, and the store answers with the atomic for that key,
 * creating it when needed. The handle then updates that atomic without taking the store's lock,
 * and whoever holds the store can see the value through `read`. Counter and histogram families
 * hand out objects whose update methods do nothing.
 */
#include "data/cache/cache_metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

namespace tulv::data {
namespace {

class NoopCounter final : public Counter {
 public:
  void increase(std::uint64_t) override {}
  std::string debug_string() const override { return "Noop"; }
};

class NoopHistogram final : public Histogram {
 public:
  void record(double) override {}
  std::string debug_string() const override { return "Noop"; }
};

class NoopCounterVec final : public CounterVec {
 public:
  std::shared_ptr<Counter> with_labels(std::span<const std::string>) override {
    return std::make_shared<NoopCounter>();
  }
  std::string debug_string() const override { return "Noop"; }
};

class NoopHistogramVec final : public HistogramVec {
 public:
  std::shared_ptr<Histogram> with_labels(std::span<const std::string>) override {
    return std::make_shared<NoopHistogram>();
  }
  std::string debug_string() const override { return "Noop"; }
};

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("\"{}\"", items[i]);
  }
  return out + "]";
}

}  // namespace

std::string GaugeKey::debug_string() const {
  return fmt::format("GaugeKey {{ name: \"{}\", labels: {} }}", name, quoted_list(labels));
}

// Folds the labels in order, in line with key equality, where [a, b] and [b, a] are different
// gauges. Keys that compare equal must hash equally, so nothing outside that comparison may enter
// here.
std::size_t GaugeKeyHash::operator()(const GaugeKey& k) const {
  std::size_t h = std::hash<std::string>{}(k.name);
  for (const auto& l : k.labels) h = h * 31 + std::hash<std::string>{}(l);
  return h;
}

std::shared_ptr<std::atomic<std::uint64_t>> CacheMetricsStore::gauge(GaugeKey key) {
  std::lock_guard lock(mu_);
  // For a new key, operator[] inserts a null pointer, which is replaced by a zeroed atomic before
  // the lock is released. Two threads asking for the same new key therefore get the same atomic.
  auto& slot = gauges_[std::move(key)];
  if (!slot) slot = std::make_shared<std::atomic<std::uint64_t>>(0);
  return slot;
}

std::optional<std::uint64_t> CacheMetricsStore::read(const GaugeKey& key) const {
  std::lock_guard lock(mu_);
  // Uses find rather than operator[], so reading an unknown key does not create a gauge.
  auto it = gauges_.find(key);
  if (it == gauges_.end()) return std::nullopt;
  return it->second->load(std::memory_order_relaxed);
}

std::string CacheMetricsStore::debug_string() const {
  std::vector<std::string> parts;
  {
    std::lock_guard lock(mu_);
    for (const auto& [k, v] : gauges_) {
      parts.push_back(fmt::format("{}: {}", k.debug_string(), v->load(std::memory_order_relaxed)));
    }
  }
  // The map iterates in no fixed order; sorting gives the same text for the same contents.
  std::sort(parts.begin(), parts.end());
  std::string body;
  for (std::size_t i = 0; i < parts.size(); ++i) body += (i ? ", " : "") + parts[i];
  // fmt prints a doubled brace as one literal brace, so the body ends up inside a single pair.
  return fmt::format("CacheMetricsStore {{ gauges: {{{}}} }}", body);
}

std::string InMemoryGauge::debug_string() const { return fmt::format("InMemoryGauge({})", get()); }

std::shared_ptr<Gauge> InMemoryGaugeVec::with_labels(std::span<const std::string> labels) {
  GaugeKey key{name_, std::vector<std::string>(labels.begin(), labels.end())};
  // Each call makes a new handle, but handles with equal name and labels share one atomic.
  return std::make_shared<InMemoryGauge>(store_->gauge(std::move(key)));
}

std::string InMemoryGaugeVec::debug_string() const {
  return fmt::format("InMemoryGaugeVec {{ name: \"{}\", store: {} }}", name_,
                     store_->debug_string());
}

std::string InMemoryRegistry::debug_string() const {
  return fmt::format("InMemoryRegistry {{ store: {} }}", store_->debug_string());
}

std::shared_ptr<CounterVec> InMemoryRegistry::counter_vec(std::string, std::string,
                                                          std::vector<std::string>) {
  return std::make_shared<NoopCounterVec>();
}

std::shared_ptr<GaugeVec> InMemoryRegistry::gauge_vec(std::string name, std::string,
                                                      std::vector<std::string>) {
  return std::make_shared<InMemoryGaugeVec>(std::move(name), store_);
}

std::shared_ptr<HistogramVec> InMemoryRegistry::histogram_vec(std::string, std::string,
                                                              std::vector<std::string>) {
  return std::make_shared<NoopHistogramVec>();
}

std::shared_ptr<HistogramVec> InMemoryRegistry::histogram_vec_with_buckets(std::string, std::string,
                                                                           std::vector<std::string>,
                                                                           std::vector<double>) {
  return std::make_shared<NoopHistogramVec>();
}

}  // namespace tulv::data
