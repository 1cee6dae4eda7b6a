/*
 * Pins the text, debug and wire forms of the client's id types and checks blob ids against digests
 * known from git. Small helpers build ids with recognisable bytes; the tests turn these into text
 * or protobuf messages, compare the result with a literal, and read it back. Reading reports bad
 * input through its return value: from_hex and from_bytes give an empty optional, parse gives a
 * structured error, and from_wire gives an error text. The tests share no state, so they can run
 * in whatever order.
 */
#include "client/ids.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "tulv/vcs.pb.h"

namespace tulv::client {
namespace {

// The bytes after head take the value of fill. The copy does not check its length, so head must
// hold no more than the id's 16 bytes.
ChangeId change_id_with(std::initializer_list<std::uint8_t> head, std::uint8_t fill = 0) {
  ChangeId::Bytes b;
  b.fill(fill);
  std::copy(head.begin(), head.end(), b.begin());
  return ChangeId(b);
}

// Each byte equals its index, 0 to 19, so a swapped, dropped or reversed byte shows up in the
// expected text.
Oid counting_oid() {
  Oid::Bytes b;
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
  return Oid(b);
}

TEST(ObjectId, HexTextIsFortyLowerCaseDigitsInByteOrder) {
  EXPECT_EQ(counting_oid().to_hex(), "000102030405060708090a0b0c0d0e0f10111213");
  Oid::Bytes ab;
  ab.fill(0xAB);
  std::string twenty_ab;
  for (int i = 0; i < 20; ++i) twenty_ab += "ab";
  EXPECT_EQ(Oid(ab).to_hex(), twenty_ab);
  EXPECT_EQ(fmt::format("{}", Oid(ab)), twenty_ab);
  EXPECT_EQ(fmt::format("{}", CommitId(Oid(ab))), twenty_ab);
  EXPECT_EQ(Oid::from_hex(twenty_ab), Oid(ab));
  // Reading is laxer than writing: upper-case digits are accepted although the output is lower
  // case.
  EXPECT_EQ(Oid::from_hex("AB" + twenty_ab.substr(2)), Oid(ab));
  // These 39 digits fail on length; the next text has 40 characters, so only its g can make it
  // fail.
  EXPECT_EQ(Oid::from_hex(twenty_ab.substr(1)), std::nullopt);
  EXPECT_EQ(Oid::from_hex("g" + twenty_ab.substr(1)), std::nullopt);
}

TEST(ObjectId, PaddingAppliesToTheWholeText) {
  const std::string hex = counting_oid().to_hex();
  // The 40 digits in a width of 42 leave two spaces in front. Were the width handed on to the
  // single bytes, the padding would land between the digits.
  EXPECT_EQ(fmt::format("{:>42}", counting_oid()), "  " + hex);
  EXPECT_EQ(fmt::format("[{:<41}]", TreeId(counting_oid())), "[" + hex + " ]");
}

// A byte gives two letters, high half first, and a half of value n becomes the letter n places
// before z: 0x12 gives y, then x.
TEST(ChangeIdText, LettersRunFromZForZeroToKForFifteen) {
  EXPECT_EQ(ChangeId().to_string(), std::string(32, 'z'));
  EXPECT_EQ(change_id_with({}, 0xFF).to_string(), std::string(32, 'k'));
  EXPECT_EQ(change_id_with({0x12}).to_string().substr(0, 2), "yx");
  // Width and alignment have no effect on this form.
  EXPECT_EQ(fmt::format("{:>40}", ChangeId()), std::string(32, 'z'));
}

TEST(ChangeIdText, ParsesWhatItWrites) {
  for (int seed = 0; seed < 64; ++seed) {
    ChangeId::Bytes b;
    // The cast wraps sums above 255. As 37 is odd, the 64 seeds give 64 different first bytes.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed * 37 + i * 11);
    const ChangeId id(b);
    auto parsed = ChangeId::parse(id.to_string());
    ASSERT_TRUE(parsed.has_value()) << id.to_string();
    EXPECT_EQ(*parsed, id);
  }
  EXPECT_EQ(ChangeId::parse(std::string(32, 'z')), ChangeId());
}

// Length is judged before content, and of several bad bytes the leftmost is reported. A wrong
// length is given in whole bytes, so 31 letters count as 15.
TEST(ChangeIdText, ParseFailuresSayWhy) {
  // Unlike hex digits, these letters are case-sensitive.
  std::string upper(32, 'z');
  upper[5] = 'Z';
  std::string two_bad(32, 'z');
  two_bad[3] = 'a';
  two_bad[9] = '0';
  // Sixteen two-byte characters make 32 bytes; the first byte of the first one is reported.
  std::string utf8;
  for (int i = 0; i < 16; ++i) utf8 += "\xC3\xA9";  // é
  // The tail is the start of a three-byte character, cut short. With 30 letters it makes exactly
  // 32 bytes, so the fault found is the byte 0xE2 and not the length.
  std::string late_utf8(30, 'z');
  late_utf8 += "\xE2\x82";

  struct Case {
    std::string text;
    ChangeIdParseError error;
    std::string message;
  };
  // A bad byte above 0x7F is shown as the code point of the same number, so 0xC3 prints as the two
  // bytes C3 83 and the message stays valid UTF-8. The characters j and { are the ASCII neighbours
  // of k and z, and so test both ends of the accepted range.
  const Case cases[] = {
      {"", ChangeIdParseError::wrong_length(0), "expected 16 bytes, got 0"},
      {std::string(31, 'z'), ChangeIdParseError::wrong_length(15), "expected 16 bytes, got 15"},
      {std::string(33, 'z'), ChangeIdParseError::wrong_length(16), "expected 16 bytes, got 16"},
      // Wrong length wins even over characters that are all wrong.
      {std::string(40, '!'), ChangeIdParseError::wrong_length(20), "expected 16 bytes, got 20"},
      {upper, ChangeIdParseError::invalid_character('Z'), "invalid character: Z"},
      {two_bad, ChangeIdParseError::invalid_character('a'), "invalid character: a"},
      {utf8, ChangeIdParseError::invalid_character(0xC3), "invalid character: \xC3\x83"},
      {late_utf8, ChangeIdParseError::invalid_character(0xE2), "invalid character: \xC3\xA2"},
      {std::string(31, 'z') + "j", ChangeIdParseError::invalid_character('j'),
       "invalid character: j"},
      {std::string(31, 'z') + "{", ChangeIdParseError::invalid_character('{'),
       "invalid character: {"},
  };
  for (const Case& c : cases) {
    auto parsed = ChangeId::parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
    EXPECT_EQ(parsed.error().to_string(), c.message) << c.text;
    EXPECT_EQ(fmt::format("{}", parsed.error()), c.message);
  }
}

TEST(IdDebugForm, NamesTheTypeAndListsTheBytes) {
  const ChangeId id = change_id_with({0, 17, 255});
  EXPECT_EQ(id.debug_string(), "ChangeId([0, 17, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0])");
  EXPECT_EQ(CommitId(counting_oid()).debug_string(),
            "CommitId([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19])");
  EXPECT_TRUE(TreeId().debug_string().starts_with("TreeId([0, 0, "));

  // The multi-line form puts a comma after the last element too. Thirteen zeros follow the three
  // set bytes to make sixteen.
  std::string alternate = "ChangeId(\n    [\n        0,\n        17,\n        255,\n";
  for (int i = 0; i < 13; ++i) alternate += "        0,\n";
  alternate += "    ],\n)";
  EXPECT_EQ(id.debug_string(true), alternate);
}

TEST(IdWireForm, AlwaysCarriesEveryByte) {
  // All-zero ids still go out whole: key, length, bytes.
  EXPECT_EQ(Oid().to_wire().SerializeAsString(),
            std::string("\x0a\x14", 2) + std::string(20, '\0'));
  EXPECT_EQ(ChangeId().to_wire().SerializeAsString(),
            std::string("\x0a\x10", 2) + std::string(16, '\0'));

  // The repo id stays empty and adds nothing, so the 24 bytes are the key 0x12 (field 2,
  // length-delimited), the length 0x16, which is 22, and the 22-byte id message.
  vcs::GetCommitRequest request;
  Oid().to_wire(request.mutable_commit_oid());
  const std::string bytes = request.SerializeAsString();
  ASSERT_EQ(bytes.size(), 24u);
  EXPECT_EQ(bytes.substr(0, 2), std::string("\x12\x16", 2));

  EXPECT_EQ(Oid::from_wire(counting_oid().to_wire()), counting_oid());
  EXPECT_EQ(ChangeId::from_wire(change_id_with({9}).to_wire()), change_id_with({9}));
  // A message without field 1 is the all-zero id.
  EXPECT_EQ(Oid::from_wire(vcs::Oid()), Oid());
  vcs::ChangeId twenty;
  twenty.set_value(std::string(20, 'x'));
  EXPECT_EQ(ChangeId::from_wire(twenty).error(), "OID length mismatch: expected 16, got 20");
}

TEST(IdKinds, ConvertByCopyingAndHashByBytes) {
  const Oid oid = counting_oid();
  EXPECT_EQ(CommitId(oid).oid(), oid);
  EXPECT_EQ(TreeId(oid).oid(), oid);
  EXPECT_EQ(Oid::from_bytes(oid.byte_string()), oid);
  EXPECT_EQ(Oid::from_bytes(std::string(19, 'x')), std::nullopt);
  EXPECT_EQ(ChangeId::from_bytes(std::string(16, '\0')), ChangeId());
  // Three ids go in, but two are equal, so the set keeps two.
  std::unordered_set<ChangeId> set{ChangeId(), change_id_with({1}), ChangeId()};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_LT(Oid(), oid);
}

TEST(BlobOid, IsGitsBlobId) {
  struct Case {
    std::string content;
    std::string hex;
  };
  // The explicit length 3 keeps the zero byte and the b after it, which a plain literal would
  // lose.
  const Case cases[] = {
      {"", "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"},
      {"hello\n", "ce013625030ba8dba906f756967f9e9ca394464a"},
      {std::string("a\0b", 3), "20b5be91886d0b6f26dc98a225c0dac05fe2c86e"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(blob_oid(c.content).to_hex(), c.hex) << c.content;
  }
  // Fed in pieces, the digest is the same.
  const std::string content(100000, 'q');
  // Git hashes a header holding the content length before the content, so the hasher needs the
  // full size up front. Here 25 updates follow, the last with the 1696 bytes that remain, where
  // substr stops at the end.
  BlobOidHasher hasher(content.size());
  for (std::size_t i = 0; i < content.size(); i += 4096) {
    hasher.update(std::string_view(content).substr(i, 4096));
  }
  EXPECT_EQ(hasher.finish(), blob_oid(content));
}

}  // namespace
}  // namespace tulv::client
