#include "data/conflict_metadata.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tulv::data {
namespace {

std::shared_ptr<const ConflictMap> map_of(std::initializer_list<std::string> paths) {
  auto map = std::make_shared<ConflictMap>();
  for (const auto& p : paths)
    (*map)[p] = ConflictEntry{{*client::Oid::from_bytes(std::string(20, 'x'))}, {}};
  return map;
}

// Questions skip the lock while no map holds a conflict; every publish must keep that count
// right, whichever repository it replaces and with what.
TEST(ConflictMetadata, EveryPublishIsSeenWhateverItReplaces) {
  ConflictMetadata meta;
  EXPECT_FALSE(meta.find("acme", "site", "a").has_value());

  meta.publish("acme", "site", map_of({"a"}));
  meta.publish("acme", "web", map_of({}));
  ASSERT_TRUE(meta.find("acme", "site", "a").has_value());
  EXPECT_FALSE(meta.find("acme", "web", "a").has_value());

  // A conflicted map replaced by another conflicted one, then by an empty one.
  meta.publish("acme", "site", map_of({"b"}));
  EXPECT_FALSE(meta.find("acme", "site", "a").has_value());
  EXPECT_TRUE(meta.find("acme", "site", "b").has_value());
  meta.publish("acme", "site", map_of({}));
  EXPECT_FALSE(meta.find("acme", "site", "b").has_value());

  // Conflicts again after every map was empty, in another repository.
  meta.publish("acme", "web", map_of({"c"}));
  EXPECT_TRUE(meta.find("acme", "web", "c").has_value());
  EXPECT_FALSE(meta.find("acme", "site", "c").has_value());
  // Names are compared whole: no other split of the same text finds it.
  EXPECT_FALSE(meta.find("acme/web", "", "c").has_value());
  EXPECT_FALSE(meta.find("acme", "we", "c").has_value());
}

}  // namespace
}  // namespace tulv::data
