#include "data/commit_roots.h"

#include <gtest/gtest.h>

namespace tulv::data {
namespace {

client::CommitId commit(std::uint8_t n) {
  client::Oid::Bytes bytes{};
  bytes[0] = n;
  return client::CommitId(client::Oid(bytes));
}

client::TreeId tree(std::uint8_t n) {
  client::Oid::Bytes bytes{};
  bytes[19] = n;
  return client::TreeId(client::Oid(bytes));
}

// The bound holds: the commit added first is forgotten by the one past the capacity, and adding
// a kept commit again neither duplicates it nor pushes another out.
TEST(CommitRoots, KeepsTheCommitsAddedLastUpToItsCapacity) {
  CommitRoots roots;
  EXPECT_FALSE(roots.find(commit(0)).has_value());
  const auto n = static_cast<std::uint8_t>(CommitRoots::kCapacity);
  for (std::uint8_t i = 0; i < n; ++i) roots.remember(commit(i), tree(i));
  roots.remember(commit(0), tree(99));
  EXPECT_EQ(roots.size(), CommitRoots::kCapacity);
  EXPECT_EQ(roots.find(commit(0)), tree(0));

  roots.remember(commit(n), tree(n));
  EXPECT_EQ(roots.size(), CommitRoots::kCapacity);
  EXPECT_FALSE(roots.find(commit(0)).has_value());
  for (std::uint8_t i = 1; i <= n; ++i) EXPECT_EQ(roots.find(commit(i)), tree(i)) << int(i);
}

}  // namespace
}  // namespace tulv::data
