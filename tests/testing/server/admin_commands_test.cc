/*
 * Admin commands go in as JSON text and their answers are parsed back as JSON, so the checks cover
 * the wire form rather than internal types. The first fixture seeds the server's model directly
 * and then acts on it through commands. The last test turns this round: it makes a real gRPC call
 * and reads the record of it through a command. Refusals come back as an answer with `ok` false
 * and an `error` text, never as an exception.
 */
#include "testing/server/admin_commands.h"

#include <gtest/gtest.h>

#include "tests/testing/server/service_fixture.h"

namespace tulv::test_server {
namespace {

using nlohmann::json;

class AdminCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.model().create_repository("acme", "site", {{"a", {"1"}}}); }

  // An answer that is not valid JSON makes the parse throw, which fails the calling test.
  json run(const std::string& text) { return json::parse(admin_.handle_text(text)); }

  // Must stay above `admin_`, whose initializer uses it: members are built in declaration order.
  TestServer server_;
  AdminCommands admin_{server_, "acme"};
};

TEST_F(AdminCommandsTest, ExternalWriterAppliesAndSnapshotsTheHeadChange) {
  json applied = run(R"({"cmd":"apply","repo":"site","id":7,"ops":[
      {"createFile":{"path":"b.txt","data":"aGk="}},{"deletePath":{"path":"a"}}]})");
  // "aGk=" is base64 for "hi", and the seeded "a" is deleted, so b.txt alone remains for the check
  // of `files` below.
  ASSERT_TRUE(applied["ok"].get<bool>()) << applied.dump();
  EXPECT_EQ(applied["id"], 7);
  EXPECT_EQ(applied["previous_last_op_id"], 0);

  // The batch above moved the last op id past 0, so the expectation alone causes this refusal; the
  // op list is empty.
  json stale = run(R"({"cmd":"apply","repo":"site","expected_last_op_id":0,"ops":[]})");
  EXPECT_FALSE(stale["ok"].get<bool>());
  EXPECT_EQ(stale["error"], "expected_last_op_id does not match current change state");

  json snap = run(R"({"cmd":"snapshot","repo":"site","message":"by another writer"})");
  ASSERT_TRUE(snap["ok"].get<bool>()) << snap.dump();
  json change = run(R"({"cmd":"get_change","repo":"site"})");
  EXPECT_EQ(change["commit"], snap["commit"]);
  EXPECT_EQ(change["files"], json({{"b.txt", "hi"}}));
}

TEST_F(AdminCommandsTest, ControlsAreReachable) {
  ASSERT_TRUE(run(R"({"cmd":"fail","method":"GetBlob","count":2,"code":"UNAVAILABLE"})")["ok"]);
  ASSERT_TRUE(run(R"({"cmd":"blob_mode","chunk_size":3,"omit_eof":true,"calls":1})")["ok"]);
  // `calls` was 1, so the first take uses up the mode and the second gets the default.
  EXPECT_EQ(server_.controls().take_blob_mode().chunk_size, 3u);
  EXPECT_EQ(server_.controls().take_blob_mode().chunk_size, BlobMode{}.chunk_size);
  json counters = run(R"({"cmd":"counters","method":"GetBlob"})");
  // Arming a failure for GetBlob does not count as a call to it.
  EXPECT_EQ(counters["calls"], 0);

  struct Case {
    const char* command;
    const char* error;
  };
  const Case cases[] = {
      {R"({"cmd":"nope"})", "unknown command: nope"},
      {R"({"cmd":"fail","method":"X","code":"NOPE"})", "unknown status code: \"NOPE\""},
      {R"({"cmd":"apply","repo":"missing","ops":[]})", "repository not found: acme/missing"},
      {R"({"cmd":"park"})", "missing argument: method"},
      {R"([1,2])", "a command is a JSON object"},
  };
  for (const Case& c : cases) {
    json answer = run(c.command);
    EXPECT_FALSE(answer["ok"].get<bool>()) << c.command;
    EXPECT_EQ(answer["error"], c.error) << c.command;
  }
  EXPECT_FALSE(run("{not json")["ok"].get<bool>());
}

TEST_F(AdminCommandsTest, AnswersAreJsonWhateverBytesTheyCarry) {
  // A name no JSON string can hold as it is, as a seed directory may give.
  server_.model().create_repository("acme", "bin", {{"n\xFF", {std::string("\x00\xFFz", 3)}}});
  json applied = run(R"({"cmd":"apply","repo":"site","ops":[
      {"createFile":{"path":"blob","data":"/wCA"}},{"createFile":{"path":"text","data":"w6k="}}]})");
  ASSERT_TRUE(applied["ok"].get<bool>()) << applied.dump();

  json site = run(R"({"cmd":"get_change","repo":"site"})");
  // "/wCA" decodes to FF 00 80, which is not UTF-8, so it comes back wrapped as base64; "w6k="
  // decodes to C3 A9, valid UTF-8, and comes back as a plain string.
  EXPECT_EQ(site["files"]["blob"], json({{"base64", "/wCA"}}));
  EXPECT_EQ(site["files"]["text"], "\xC3\xA9");
  json bin = run(R"({"cmd":"get_change","repo":"bin"})");
  // The bad byte in the name becomes U+FFFD, while the content 00 FF 7A survives intact as "AP96".
  EXPECT_EQ(bin["files"], json({{"n\xEF\xBF\xBD", {{"base64", "AP96"}}}}));

  const char* bodies[] = {"\xFF", "{\"cmd\":\"\xFF\"}", "{\"cmd\":\"repo\",\"repo\":\"\xC3\x28\"}"};
  for (const char* body : bodies) {
    json answer = run(body);
    EXPECT_FALSE(answer["ok"].get<bool>()) << answer.dump();
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with("not JSON: ")) << answer.dump();
  }
}

using AdminCallsTest = ServiceTest;

TEST_F(AdminCallsTest, BinaryMetadataIsListedInBase64) {
  auto ctx = context();
  // The explicit length keeps the zero byte from ending the string early.
  ctx->AddMetadata("trace-bin", std::string("\xFF\x00\x80", 3));
  ctx->AddMetadata("x-note", "plain");
  vcs::GetChangeRequest req;
  req.set_repo_id(repo_->id());
  to_proto(main_change_, req.mutable_change_id());
  vcs::GetChangeResponse resp;
  ASSERT_TRUE(stub_->GetChange(ctx.get(), req, &resp).ok());

  AdminCommands admin(server_, "acme");
  json answer = json::parse(admin.handle_text(R"({"cmd":"calls","method":"GetChange"})"));
  ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
  ASSERT_EQ(answer["calls"].size(), 1u);
  EXPECT_EQ(answer["calls"][0]["metadata"]["trace-bin"], "/wCA");
  EXPECT_EQ(answer["calls"][0]["metadata"]["x-note"], "plain");
}

}  // namespace
}  // namespace tulv::test_server
