#pragma once

// The metrics interface the cache engine reports through, and the in-memory registry the data
// layer supplies: gauges are kept, each a 64-bit atomic in one shared store keyed by family
// name and label values; counters and histograms are accepted and discarded.
//
// Thread-safety: every type here may be used from any thread. Getting a gauge takes the store's
// lock; gauge operations are single atomic operations. Lifetime: the store is shared by every
// registry, family and gauge handle made from it and lives as long as the longest of them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace tulv::data {

class Gauge {
 public:
  virtual ~Gauge() = default;
  virtual void increase(std::uint64_t v) = 0;
  virtual void decrease(std::uint64_t v) = 0;  // wraps modulo 2^64
  virtual void set(std::uint64_t v) = 0;
  virtual std::string debug_string() const = 0;
};

class Counter {
 public:
  virtual ~Counter() = default;
  virtual void increase(std::uint64_t v) = 0;
  virtual std::string debug_string() const = 0;
};

class Histogram {
 public:
  virtual ~Histogram() = default;
  virtual void record(double v) = 0;
  virtual std::string debug_string() const = 0;
};

class GaugeVec {
 public:
  virtual ~GaugeVec() = default;
  virtual std::shared_ptr<Gauge> with_labels(std::span<const std::string> labels) = 0;
  virtual std::string debug_string() const = 0;
};

class CounterVec {
 public:
  virtual ~CounterVec() = default;
  virtual std::shared_ptr<Counter> with_labels(std::span<const std::string> labels) = 0;
  virtual std::string debug_string() const = 0;
};

class HistogramVec {
 public:
  virtual ~HistogramVec() = default;
  virtual std::shared_ptr<Histogram> with_labels(std::span<const std::string> labels) = 0;
  virtual std::string debug_string() const = 0;
};

// What the engine asks of its user's metrics registry when a cache is built.
class MetricsRegistry {
 public:
  virtual ~MetricsRegistry() = default;
  virtual std::string debug_string() const = 0;
  virtual std::shared_ptr<CounterVec> counter_vec(std::string name, std::string description,
                                                  std::vector<std::string> label_names) = 0;
  virtual std::shared_ptr<GaugeVec> gauge_vec(std::string name, std::string description,
                                              std::vector<std::string> label_names) = 0;
  virtual std::shared_ptr<HistogramVec> histogram_vec(std::string name, std::string description,
                                                      std::vector<std::string> label_names) = 0;
  virtual std::shared_ptr<HistogramVec> histogram_vec_with_buckets(
      std::string name, std::string description, std::vector<std::string> label_names,
      std::vector<double> bounds) = 0;
};

struct GaugeKey {
  std::string name;
  std::vector<std::string> labels;  // in the order given

  friend bool operator==(const GaugeKey&, const GaugeKey&) = default;
  // "GaugeKey { name: \"...\", labels: [\"...\"] }"
  std::string debug_string() const;
};

struct GaugeKeyHash {
  std::size_t operator()(const GaugeKey& k) const;
};

class CacheMetricsStore {
 public:
  // The value under `key`, created at 0 on first use; every caller for one key shares it.
  std::shared_ptr<std::atomic<std::uint64_t>> gauge(GaugeKey key);
  // The current value under `key`, or none when no gauge was ever made for it.
  std::optional<std::uint64_t> read(const GaugeKey& key) const;
  // "CacheMetricsStore { gauges: {...} }"
  std::string debug_string() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<GaugeKey, std::shared_ptr<std::atomic<std::uint64_t>>, GaugeKeyHash>
      gauges_;  // guarded by mu_
};

class InMemoryGauge final : public Gauge {
 public:
  explicit InMemoryGauge(std::shared_ptr<std::atomic<std::uint64_t>> value)
      : value_(std::move(value)) {}
  void increase(std::uint64_t v) override { value_->fetch_add(v, std::memory_order_relaxed); }
  void decrease(std::uint64_t v) override { value_->fetch_sub(v, std::memory_order_relaxed); }
  void set(std::uint64_t v) override { value_->store(v, std::memory_order_relaxed); }
  std::uint64_t get() const { return value_->load(std::memory_order_relaxed); }
  // "InMemoryGauge(42)"
  std::string debug_string() const override;

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> value_;
};

class InMemoryGaugeVec final : public GaugeVec {
 public:
  InMemoryGaugeVec(std::string name, std::shared_ptr<CacheMetricsStore> store)
      : name_(std::move(name)), store_(std::move(store)) {}
  std::shared_ptr<Gauge> with_labels(std::span<const std::string> labels) override;
  std::string debug_string() const override;

 private:
  std::string name_;
  std::shared_ptr<CacheMetricsStore> store_;
};

class InMemoryRegistry final : public MetricsRegistry {
 public:
  explicit InMemoryRegistry(std::shared_ptr<CacheMetricsStore> store) : store_(std::move(store)) {}
  std::string debug_string() const override;
  std::shared_ptr<CounterVec> counter_vec(std::string name, std::string description,
                                          std::vector<std::string> label_names) override;
  std::shared_ptr<GaugeVec> gauge_vec(std::string name, std::string description,
                                      std::vector<std::string> label_names) override;
  std::shared_ptr<HistogramVec> histogram_vec(std::string name, std::string description,
                                              std::vector<std::string> label_names) override;
  std::shared_ptr<HistogramVec> histogram_vec_with_buckets(std::string name,
                                                           std::string description,
                                                           std::vector<std::string> label_names,
                                                           std::vector<double> bounds) override;
  const std::shared_ptr<CacheMetricsStore>& store() const { return store_; }

 private:
  std::shared_ptr<CacheMetricsStore> store_;
};

}  // namespace tulv::data
