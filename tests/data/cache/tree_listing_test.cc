/*
 * Tests name lookup in a tree listing against a plain scan, after changes to the listing and from
 * several threads at once. The listings are generated, and an entry's size is its starting
 * position, so a lookup's result shows which entry was found.
 */
#include "data/cache/tree_listing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tulv::data {
namespace {

TreeListingEntry entry(std::string name, std::uint64_t size) {
  TreeListingEntry e;
  e.name = std::move(name);
  e.size = size;
  return e;
}

// Sizes count up from 0, which tells entries of equal name apart: in "a", "b", "a" the two "a"
// entries have sizes 0 and 2.
TreeListing listing_of(const std::vector<std::string>& names) {
  TreeListing out;
  for (std::size_t i = 0; i < names.size(); ++i) out.push_back(entry(names[i], i));
  return out;
}

std::vector<std::string> numbered(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(fmt::format("file-{:05}.txt", i));
  return names;
}

TEST(TreeListing, FindsTheFirstEntryOfANameAsAScanWould) {
  std::vector<std::string> many = numbered(1000);
  many.push_back("file-00010.txt");  // a second entry of a name: the first stays the one found
  many.push_back("");
  for (const auto& names : {std::vector<std::string>{"a", "b", "a"}, many}) {
    const TreeListing listing = listing_of(names);
    for (std::size_t i = 0; i < names.size(); ++i) {
      const TreeListingEntry* found = listing.find(names[i]);
      ASSERT_NE(found, nullptr) << names[i];
      // The expected answer by linear scan: for the repeated "file-00010.txt" at position 1000 it
      // stops at 10.
      std::size_t first = 0;
      while (names[first] != names[i]) ++first;
      EXPECT_EQ(found->size, first) << names[i];
    }
    for (std::string_view missing : {"file-1.txt", "file-00010.tx", "c", "file-00010.txt/"}) {
      EXPECT_EQ(listing.find(missing), nullptr) << missing;
    }
  }
}

TEST(TreeListing, ACopyChangedAfterwardsIsSearchedAsItIsNow) {
  TreeListing listing = listing_of(numbered(100));
  ASSERT_NE(listing.find("file-00050.txt"), nullptr);
  TreeListing changed = listing;
  // Later entries move down one place: "file-00099.txt" is now at position 98 but keeps its size
  // of 99, so a position remembered from before the erase would be wrong.
  changed.erase(changed.begin() + 50);
  changed.push_back(entry("late.txt", 7));
  EXPECT_EQ(changed.find("file-00050.txt"), nullptr);
  ASSERT_NE(changed.find("late.txt"), nullptr);
  EXPECT_EQ(changed.find("late.txt")->size, 7u);
  EXPECT_EQ(changed.find("file-00099.txt")->size, 99u);
  // The listing itself, indexed already, changed in place: still found as it now stands.
  listing.pop_back();
  EXPECT_EQ(listing.find("file-00099.txt"), nullptr);
  TreeListing moved = std::move(listing);
  EXPECT_EQ(moved.find("file-00098.txt")->size, 98u);
}

TEST(TreeListing, ManyThreadsFindInOneSharedListing) {
  const std::vector<std::string> names = numbered(500);
  // Nothing has searched this listing before the threads start, so their first lookups can
  // overlap.
  const auto listing = std::make_shared<const TreeListing>(listing_of(names));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Starts 0 to 3 with a step of 3 cover every name, and threads 0 and 3 look up the same ones
      // from index 3 on.
      for (std::size_t i = t; i < names.size(); i += 3) {
        const TreeListingEntry* found = listing->find(names[i]);
        if (found == nullptr || found->size != i) wrong.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tulv::data
