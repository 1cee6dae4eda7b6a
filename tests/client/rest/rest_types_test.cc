/*
 * Checks the readers that turn REST response bodies into typed records. A test hands a text to a
 * reader and compares either the decoded value or the path and message of the refusal. Paths start
 * at the root of the document, with "." for the root itself, dots between keys and brackets round
 * array positions. The repository tests share one body builder, so a case differs from a valid
 * body by the text it splices in. The last tests go below the records, to the bare JSON tree
 * parser and to the date-time parser behind `created_at`.
 */
#include "client/rest/rest_types.h"

#include <gtest/gtest.h>

#include <string>

#include "client/rest/date_time.h"
#include "client/rest/json_reader.h"

namespace tulv::client {
namespace {

using std::chrono::hours;
using std::chrono::sys_days;

// A valid repository object with `{extra}` spliced in after its first member.
std::string repo_json(const std::string& extra = "", const std::string& tags = R"({"team":"a"})") {
  // `extra` must end with its own comma, since the text after it starts with the next member. A
  // member spliced in under a name that also occurs further on, such as `head_change_id`, is met
  // before the valid one. `tags` goes in as raw JSON, so a test can pass `[]` there.
  return R"({"id":"r-1",)" + extra +
         R"("org":"acme","name":"web","default_bookmark":"main","head_change_id":"c1",)"
         R"("created_at":"2024-05-01T12:00:00+02:00","tags":)" +
         tags + "}";
}

TEST(RestTypes, ReadsRepositoryRecord) {
  // `extra` is no field of the record: an unknown member is skipped with its whole nested value
  // instead of being refused.
  auto repo = read_repo(repo_json(R"("upstream":{"z":1,"a":[true,null]},"extra":[1,{"x":2}],)"));
  ASSERT_TRUE(repo.has_value()) << repo.error().path << ": " << repo.error().message;
  EXPECT_EQ(repo->id, "r-1");
  EXPECT_EQ(repo->org, "acme");
  EXPECT_EQ(repo->name, "web");
  EXPECT_EQ(repo->default_bookmark, "main");
  EXPECT_EQ(repo->head_change_id, "c1");
  ASSERT_TRUE(repo->upstream.has_value());
  // The generic value keeps its keys in the order received.
  EXPECT_EQ(repo->upstream->dump(), R"({"z":1,"a":[true,null]})");
  // The offset is taken off the local time: 12:00 at +02:00 is 10:00 UTC.
  EXPECT_EQ(repo->created_at, UtcTime{sys_days(std::chrono::year(2024) / 5 / 1) + hours(10)});
  EXPECT_EQ(repo->tags, (std::map<std::string, std::string>{{"team", "a"}}));
}

TEST(RestTypes, UpstreamAbsentOrNullIsNone) {
  // The empty splice leaves the member out and the other sends it as null; callers see the same
  // empty optional for both.
  for (const std::string extra : {"", R"("upstream":null,)"}) {
    auto repo = read_repo(repo_json(extra));
    ASSERT_TRUE(repo.has_value()) << extra;
    EXPECT_FALSE(repo->upstream.has_value()) << extra;
  }
}

TEST(RestTypes, ReadsListingPages) {
  auto last =
      read_repo_page(R"({"repos":[)" + repo_json() + R"(],"next_cursor":null,"has_more":false})");
  ASSERT_TRUE(last.has_value()) << last.error().message;
  EXPECT_EQ(last->repos.size(), 1u);
  EXPECT_FALSE(last->next_cursor.has_value());
  EXPECT_FALSE(last->has_more);

  // The members come in another order than in the first page, so reading must not depend on their
  // order. An empty list is a valid page even when more follow.
  auto more = read_repo_page(R"({"has_more":true,"next_cursor":"c2","repos":[]})");
  ASSERT_TRUE(more.has_value());
  // An empty optional never equals a string, so this also checks that the cursor is present.
  EXPECT_EQ(more->next_cursor, "c2");
  EXPECT_TRUE(more->has_more);
}

TEST(RestTypes, ReadsErrorBodies) {
  auto plain = read_error_response(R"({"error":{"code":"not_found","message":"no repo"}})");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->error.code, "not_found");
  EXPECT_FALSE(plain->error.details.has_value());
  // `details` was left out of the body but is rendered as null, so rendering does not give back
  // the received text byte for byte.
  EXPECT_EQ(render_error_body(*plain),
            R"({"error":{"code":"not_found","message":"no repo","details":null}})");

  // The members arrive as message, details, code, and `b` comes before `a`, so the rendering below
  // passes only if it imposes its own order. The decoded message holds U+0001 and a quote, which
  // both have to be escaped again.
  auto detailed = read_error_response(
      R"({"error":{"message":"m\u0001\"","details":{"b":[1,2],"a":{"k":"v"}},"code":"c"}})");
  ASSERT_TRUE(detailed.has_value());
  ASSERT_TRUE(detailed->error.details.has_value());
  EXPECT_EQ(detailed->error.details->size(), 2u);
  // Keys in a fixed order, compact, control characters as \u00xx in lower case.
  EXPECT_EQ(render_error_body(*detailed),
            R"({"error":{"code":"c","message":"m\u0001\"","details":{"a":{"k":"v"},"b":[1,2]}}})");
  EXPECT_EQ(
      debug_string(detailed->error),
      R"(ErrorResponseItem { code: "c", message: "m\u0001\"", details: Some({"a": {"k":"v"}, "b": [1,2]}) })");
}

// Bodies that must be refused, with the path and message of the failure.
struct BadCase {
  const char* what;
  // Owned, because many bodies are put together at run time; the other members point at literals,
  // which outlive the tables.
  std::string body;
  const char* path;
  const char* message;
};

TEST(RestTypes, RefusesBadRepositoryBodies) {
  // A wrong type is reported at the value itself, a missing or repeated key at the object that
  // holds it: a repeated tag gives `tags`, a repeated id gives `.`. Some splices put a bad member
  // ahead of a valid one of the same name. The expected message is then about the bad value and
  // not about the repetition, so reading has to stop at the first failure.
  const BadCase cases[] = {
      {"null where a string is required", repo_json(R"("head_change_id":null,)"), "head_change_id",
       "invalid type: null, expected a string"},
      {"tags missing",
       R"({"id":"r","org":"o","name":"n","default_bookmark":"m","head_change_id":"h","created_at":"2024-05-01T00:00:00Z"})",
       ".", "missing field `tags`"},
      {"tags as an array", repo_json("", "[]"), "tags", "invalid type: sequence, expected a map"},
      {"tag value a number", repo_json("", R"({"a":"x","b":7})"), "tags.b",
       "invalid type: integer `7`, expected a string"},
      {"tag repeated", repo_json("", R"({"a":"x","a":"y"})"), "tags", "duplicate key `a`"},
      {"id repeated", repo_json(R"("id":"r-2",)"), ".", "duplicate field `id`"},
      {"number given as a string field", repo_json(R"("name":5,)"), "name",
       "invalid type: integer `5`, expected a string"},
      {"body not an object", "[]", ".",
       "invalid type: sequence, expected struct Repo200ResponseRepo"},
      {"created_at not a date-time", repo_json(R"("created_at":"2024-13-01T00:00:00Z",)"),
       "created_at", "not an RFC 3339 date-time: date out of range"},
      {"created_at without offset",
       R"({"id":"r","org":"o","name":"n","default_bookmark":"m","head_change_id":"h","tags":{},"created_at":"2024-05-01T00:00:00"})",
       "created_at", "not an RFC 3339 date-time: ends early"},
      {"created_at on 30 February",
       R"({"id":"r","org":"o","name":"n","default_bookmark":"m","head_change_id":"h","tags":{},"created_at":"2024-02-30T00:00:00Z"})",
       "created_at", "not an RFC 3339 date-time: date out of range"},
      {"upstream with a repeated key", repo_json(R"("upstream":{"a":{"b":1,"b":2}},)"),
       "upstream.a", "duplicate key `b`"},
  };
  for (const auto& c : cases) {
    auto repo = read_repo(c.body);
    ASSERT_FALSE(repo.has_value()) << c.what;
    EXPECT_EQ(repo.error().path, c.path) << c.what;
    EXPECT_EQ(repo.error().message, c.message) << c.what;
  }
}

TEST(RestTypes, RefusesBadPagesAndErrorBodies) {
  // The list in the fourth case is a valid repository followed by `{}`, so `repos[1]` counts from
  // zero. Of the members that `{}` lacks, `id` is the one named. The first case also lacks
  // `next_cursor`, but the message names `has_more`, because the cursor may be left out.
  const BadCase pages[] = {
      {"has_more missing", R"({"repos":[]})", ".", "missing field `has_more`"},
      {"has_more as a string", R"({"repos":[],"has_more":"true"})", "has_more",
       "invalid type: string \"true\", expected a boolean"},
      {"repos null", R"({"repos":null,"has_more":false})", "repos",
       "invalid type: null, expected a sequence"},
      {"bad repository inside", R"({"has_more":false,"repos":[)" + repo_json() + ",{}]}",
       "repos[1]", "missing field `id`"},
      {"next_cursor a number", R"({"repos":[],"has_more":false,"next_cursor":3})", "next_cursor",
       "invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : pages) {
    auto page = read_repo_page(c.body);
    ASSERT_FALSE(page.has_value()) << c.what;
    EXPECT_EQ(page.error().path, c.path) << c.what;
    EXPECT_EQ(page.error().message, c.message) << c.what;
  }
  // The path grows with the nesting, as in `error.code`. The unknown key `err` is skipped, so that
  // body fails for the missing `error`. An array is refused as `details` even when it is empty.
  const BadCase errors[] = {
      {"code a number", R"({"error":{"code":404,"message":"m"}})", "error.code",
       "invalid type: integer `404`, expected a string"},
      {"error missing", R"({"err":{}})", ".", "missing field `error`"},
      {"error not an object", R"({"error":"x"})", "error",
       "invalid type: string \"x\", expected struct ErrorResponseItem"},
      {"details an array", R"({"error":{"code":"c","message":"m","details":[]}})", "error.details",
       "invalid type: sequence, expected a map"},
  };
  for (const auto& c : errors) {
    auto body = read_error_response(c.body);
    ASSERT_FALSE(body.has_value()) << c.what;
    EXPECT_EQ(body.error().path, c.path) << c.what;
    EXPECT_EQ(body.error().message, c.message) << c.what;
  }
}

TEST(RestTypes, RefusesMalformedJsonWithItsPath) {
  // The first element, `{}`, would fail for its missing `id`, yet the failure expected is the
  // broken literal in the second. Syntax errors therefore win over missing fields, even those that
  // stand earlier in the text.
  auto truncated = read_repo_page(R"({"repos":[{},{"id":tru)");
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().path, "repos[1].id");
  EXPECT_NE(truncated.error().message.find("parse error"), std::string::npos)
      << truncated.error().message;

  struct Case {
    const char* body;
    const char* path;
  };
  // The path leads to where parsing stopped. After `{"a":1,` it is still the last key read, `a`;
  // after `[1,` it is already the element about to start, `[1]`. An empty key adds nothing to the
  // path, so `{"":[?` gives `[0]`.
  const Case cases[] = {{"", "."},   {"{} {}", "."},     {"{\"a\":1,}", "a"}, {"\"\xff\"", "."},
                        {"{?", "."}, {"{\"a\":{?", "a"}, {"[1,?", "[1]"},     {"{\"\":[?", "[0]"}};
  for (const auto& c : cases) {
    auto read = read_error_response(c.body);
    ASSERT_FALSE(read.has_value()) << c.body;
    EXPECT_EQ(read.error().path, c.path) << c.body;
  }
}

// Only white space may follow a document; the parser alone would stop at a zero byte.
TEST(RestTypes, OnlyWhiteSpaceMayFollowTheDocument) {
  using namespace std::string_literals;
  struct Case {
    // A string with its own length, since a plain C string would end at the zero byte and turn
    // `123\0` into a valid `123`.
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {"123"s, true},     {" 123 \r\n\t"s, true}, {"123 4"s, false},
      {"{} x"s, false},   {"123\0"s, false},      {"123 \0 "s, false},
      {"{}\0{}"s, false}, {"\"a\0b\""s, false},   {"[1,\0]"s, false},
  };
  for (const Case& c : cases) {
    // The tree parser takes a bare number as a document, which the record readers would refuse for
    // its type, so a failure here is about syntax alone.
    auto tree = parse_json_tree(c.body);
    EXPECT_EQ(tree.has_value(), c.ok) << testing::PrintToString(c.body);
  }
}

TEST(RestTypes, NestingLimitIs128Levels) {
  // `depth` counts the record too and must be at least 1: `nested(128)` writes 127 opening
  // brackets and `nested(129)` writes 128, one level too many.
  auto nested = [](int depth) {
    std::string upstream = std::string(depth - 1, '[') + std::string(depth - 1, ']');
    return repo_json(R"("upstream":)" + upstream + ",");
  };
  // The record itself is the first level.
  EXPECT_TRUE(read_repo(nested(128)).has_value());
  auto deep = read_repo(nested(129));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  // Skipped keys count too: depth is refused before anything is read.
  std::string skipped = std::string(200, '[') + std::string(200, ']');
  EXPECT_FALSE(read_repo(repo_json(R"("other":)" + skipped + ",")).has_value());
}

TEST(DateTime, ReadsOffsetsFractionsAndLeapSeconds) {
  using namespace std::chrono;
  const sys_days may1 = year(2024) / 5 / 1;
  struct Case {
    const char* text;
    UtcTime expected;
  };
  // Offsets are subtracted, so 00:30 at -01:15 becomes 01:45 UTC. Digits after the ninth are
  // dropped: `.1234567891` gives 123456789 ns. Second 60 rolls over into the next day, here into
  // the next year. In the last case 23:59:59 plus 23:59 lands on 23:58:59 of the following day, in
  // the year 10000.
  const Case cases[] = {
      {"2024-05-01T12:00:00+02:00", {may1 + hours(10)}},
      {"2024-05-01t10:00:00z", {may1 + hours(10)}},
      {"2024-05-01 10:00:00Z", {may1 + hours(10)}},
      {"2024-05-01T00:30:00-01:15", {may1 + hours(1) + minutes(45)}},
      {"2024-05-01T10:00:00.5Z", {may1 + hours(10), 500'000'000}},
      {"2024-05-01T10:00:00.1234567891Z", {may1 + hours(10), 123'456'789}},
      {"2016-12-31T23:59:60Z", {sys_days(year(2017) / 1 / 1)}},
      {"2024-02-29T00:00:00Z", {sys_days(year(2024) / 2 / 29)}},
      // Far outside what one 64-bit count of nanoseconds can hold.
      {"0001-01-01T00:00:00Z", {sys_days(year(1) / 1 / 1)}},
      {"9999-12-31T23:59:59.999999999-23:59",
       {sys_days(year(10000) / 1 / 1) + hours(23) + minutes(58) + seconds(59), 999'999'999}},
  };
  for (const auto& c : cases) {
    auto time = parse_rfc3339(c.text);
    ASSERT_TRUE(time.has_value()) << c.text << ": " << time.error();
    EXPECT_EQ(*time, c.expected) << c.text << " read as " << format_rfc3339_utc(*time);
  }
  // In order: no leap year, hour 24, seconds missing, a point without digits, a one-digit offset
  // hour, offset hour 24, text after the end, a bare date and nothing at all.
  for (const char* bad :
       {"2023-02-29T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T10:00Z",
        "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00+2:00", "2024-05-01T10:00:00+24:00",
        "2024-05-01T10:00:00Zjunk", "20240501", ""}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
  // Zeros at the end of the fraction are not written: 250,000,000 ns becomes `.25`.
  EXPECT_EQ(format_rfc3339_utc({may1 + hours(10), 250'000'000}), "2024-05-01T10:00:00.25Z");
}

}  // namespace
}  // namespace tulv::client
