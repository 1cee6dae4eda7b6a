/*
 * Checks the byte forms of cache keys and tree listings by encoding a value, decoding it back,
 * then decoding damaged input. Key decoders advance the view they are given past the bytes they
 * used, so a value can follow the key, while the listing decoder must use up its whole input.
 */
#include "data/cache/cache_codec.h"

#include <gtest/gtest.h>

namespace tulv::data {
namespace {

client::Oid oid_counting_up() {
  client::Oid::Bytes b{};
  // The bytes 1 to 20 all differ, so a reversed or shifted id would not compare equal.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i + 1);
  return client::Oid(b);
}

TEST(CacheKeyCodec, ObjectIdIsItsTwentyRawBytes) {
  const auto id = oid_counting_up();
  const std::string encoded = encode_cache_key(id);
  EXPECT_EQ(encoded, id.byte_string());

  std::string with_more = encoded + "value";
  std::string_view in = with_more;
  auto decoded = CacheKeyCodec<client::Oid>::decode(in);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, id);
  EXPECT_EQ(in, "value");  // exactly 20 bytes consumed

  std::string_view short_in = std::string_view(encoded).substr(0, 19);
  auto failed = CacheKeyCodec<client::Oid>::decode(short_in);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CacheError::Kind::Corrupt);
}

TEST(CacheKeyCodec, InodeNumberRoundTrips) {
  const std::string encoded = encode_cache_key<std::uint64_t>(0x0102030405060708);
  // The lowest byte comes first.
  EXPECT_EQ(encoded, std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  std::string_view in = encoded;
  EXPECT_EQ(CacheKeyCodec<std::uint64_t>::decode(in), 0x0102030405060708u);
  std::string_view short_in = std::string_view(encoded).substr(0, 7);
  EXPECT_FALSE(CacheKeyCodec<std::uint64_t>::decode(short_in));
}

TEST(TreeListingCodec, RoundTripsAndRejectsDamagedBytes) {
  TreeListing listing(2);
  listing[0].name = "ünïcode name";
  listing[0].oid = oid_counting_up();
  listing[0].size = 1ull << 40;
  listing[0].mode = 100755;
  listing[1].name = "conflict";
  listing[1].kind = TreeEntryKind::Conflict;
  listing[1].file_type = TreeFileType::Symlink;
  listing[1].adds = {oid_counting_up(), client::Oid()};
  listing[1].removes = {client::Oid()};
  std::string bytes;
  encode_tree_listing(listing, bytes);
  auto decoded = decode_tree_listing(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, listing);

  EXPECT_TRUE(decode_tree_listing(std::string(4, '\0')));  // an empty listing
  // Cuts at 0 and 3 fall inside the four-byte entry count, the others later; each must fail rather
  // than return a shorter listing.
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, bytes.size() / 2, bytes.size() - 1}) {
    EXPECT_FALSE(decode_tree_listing(std::string_view(bytes).substr(0, cut))) << cut;
  }
  EXPECT_FALSE(decode_tree_listing(bytes + "x"));
  std::string bad_kind = bytes;
  // Steps over the entry count, the name length and the name to reach the first entry's kind.
  // size() counts bytes, not characters, which matters for the accented letters.
  bad_kind[4 + 4 + listing[0].name.size()] = 9;
  EXPECT_FALSE(decode_tree_listing(bad_kind));
}

}  // namespace
}  // namespace tulv::data
