/*
 * Checks the in-memory metrics registry, whose gauges write to a CacheMetricsStore that several
 * registries can share. A gauge is found by its name and label values, and the tests read results
 * back through the store, while counters and histograms accept calls and leave it unchanged.
 */
#include "data/cache/cache_metrics.h"

#include <gtest/gtest.h>

namespace tulv::data {
namespace {

const std::string kTrees[] = {"trees"};
const std::string kBlobs[] = {"blobs"};

TEST(InMemoryRegistry, GaugesOfOneKeyShareOneValue) {
  auto store = std::make_shared<CacheMetricsStore>();
  InMemoryRegistry first(store), second(store);
  auto family = first.gauge_vec("usage", "help", {"name"});
  auto a = family->with_labels(kTrees);
  auto b = family->with_labels(kTrees);
  // The different registry and help text do not matter, since neither is part of the key.
  auto c = second.gauge_vec("usage", "other help", {"name"})->with_labels(kTrees);
  auto other = family->with_labels(kBlobs);
  // The set and both increases land on one value: 5 + 2 + 1 = 8.
  a->set(5);
  b->increase(2);
  c->increase(1);
  other->set(100);
  EXPECT_EQ(store->read(GaugeKey{"usage", {"trees"}}), 8u);
  EXPECT_EQ(store->read(GaugeKey{"usage", {"blobs"}}), 100u);
  EXPECT_EQ(a->debug_string(), "InMemoryGauge(8)");
}

TEST(InMemoryRegistry, CountersAndHistogramsRecordNothing) {
  auto store = std::make_shared<CacheMetricsStore>();
  InMemoryRegistry registry(store);
  registry.counter_vec("hits", "help", {"name"})->with_labels(kTrees)->increase(3);
  registry.histogram_vec("latency", "help", {"name"})->with_labels(kTrees)->record(1.5);
  registry.histogram_vec_with_buckets("size", "help", {"name"}, {1, 2})
      ->with_labels(kTrees)
      ->record(1);
  EXPECT_EQ(store->debug_string(), "CacheMetricsStore { gauges: {} }");
  EXPECT_EQ(registry.counter_vec("hits", "", {})->debug_string(), "Noop");
}

TEST(InMemoryRegistry, DecreaseWrapsModuloTwoToTheSixtyFour) {
  auto store = std::make_shared<CacheMetricsStore>();
  // The registry and the family are temporaries gone after this statement, so the gauge must stay
  // usable without them.
  auto g = InMemoryRegistry(store).gauge_vec("g", "", {})->with_labels({});
  g->set(1);
  // 1 - 3 wraps to 2^64 - 2, which is UINT64_MAX - 1, rather than stopping at zero.
  g->decrease(3);
  EXPECT_EQ(store->read(GaugeKey{"g", {}}), UINT64_MAX - 1);
}

TEST(InMemoryRegistry, TextFormsNameTheirParts) {
  auto store = std::make_shared<CacheMetricsStore>();
  InMemoryRegistry registry(store);
  registry.gauge_vec("g", "", {})->with_labels(kTrees)->set(3);
  EXPECT_EQ(GaugeKey({"g", {"trees"}}).debug_string(),
            R"(GaugeKey { name: "g", labels: ["trees"] })");
  EXPECT_EQ(
      registry.debug_string(),
      R"(InMemoryRegistry { store: CacheMetricsStore { gauges: {GaugeKey { name: "g", labels: ["trees"] }: 3} } })");
}

}  // namespace
}  // namespace tulv::data
