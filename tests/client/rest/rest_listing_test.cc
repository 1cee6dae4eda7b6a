/*
 * Reads listings page by page and checks how one page leads to the next: which cursor and limit go
 * into the request, when the listing ends, and how a failure reaches the caller. Some tests page
 * through the real directory; others queue handwritten pages so that the cursor and the "more"
 * flag can contradict each other or repeat. Items are pulled one at a time with `next` or gathered
 * with `collect`. As in the single reads, request counts and recorded waits show what was sent and
 * retried.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/rest/repo_listing.h"
#include "client/rest/rest_client.h"
#include "rest_fixture.h"
#include "util/log_capture.h"

namespace tulv::client::testing {
namespace {

using namespace std::chrono_literals;

// Keeps order and duplicates, so comparing the result also catches a page read twice or out of
// order.
std::vector<std::string> names_of(const std::vector<Repo200ResponseRepo>& repos) {
  std::vector<std::string> out;
  for (const auto& repo : repos) out.push_back(repo.name);
  return out;
}

// Builds a page from independent parts, so a test can ask for combinations that disagree. A null
// `next_cursor` becomes JSON null; page_json({"a"}, true, "c") ends in
// "next_cursor":"c","has_more":true. The cursor is inserted without escaping, so it must not
// contain quotes or backslashes.
std::string page_json(const std::vector<std::string>& names, bool has_more,
                      const char* next_cursor) {
  std::string repos;
  for (const auto& name : names) {
    if (!repos.empty()) repos += ",";
    repos += test_server::repo_record_json({.id = "id-" + name,
                                            .org = "acme",
                                            .name = name,
                                            .default_bookmark = "main",
                                            .head_change_id = "h",
                                            .created_at = "2024-05-01T10:00:00Z",
                                            .tags = {}});
  }
  std::string cursor = next_cursor ? "\"" + std::string(next_cursor) + "\"" : "null";
  return R"({"repos":[)" + repos + R"(],"next_cursor":)" + cursor + R"(,"has_more":)" +
         (has_more ? "true" : "false") + "}";
}

class RestListing : public RestFixture {
 protected:
  void SetUp() override {
    RestFixture::SetUp();
    // Together with the base's "web" and "api" this makes six repositories, enough to need a
    // second page at a limit of 4 or 5.
    for (const char* name : {"c1", "c2", "c3", "c4"}) directory_->add("acme", name);
  }
  // In name order, as the directory lists them.
  const std::vector<std::string> kAll = {"api", "c1", "c2", "c3", "c4", "web"};
};

TEST_F(RestListing, ReadsEveryPageWithTheCursorOfThePageBefore) {
  // Six repositories at four a page: four, then two.
  auto repos = client_->list_repos("acme", 4).collect();
  ASSERT_TRUE(repos.has_value()) << repos.error().to_string();
  EXPECT_EQ(names_of(*repos), kAll);

  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/acme/repos?limit=4");
  EXPECT_TRUE(requests[1].target.starts_with("/v1/acme/repos?cursor="));
  // The limit is sent again with the cursor, so the page size holds beyond the first page.
  EXPECT_TRUE(requests[1].target.ends_with("&limit=4"));
  for (const auto& request : requests) EXPECT_EQ(request.header("authorization"), "Bearer key-1");
}

TEST_F(RestListing, WithoutLimitTheFirstRequestHasNoQueryAtAll) {
  // The new server shares the same directory but listens on its own port, so the client has to be
  // rebuilt too. With no limit sent, the server's page size of 5 splits the six into five and one.
  server_ = start_server(directory_, /*page_size=*/5);
  client_ = make_client(server_->base_url());
  auto repos = client_->list_repos("acme", std::nullopt).collect();
  ASSERT_TRUE(repos.has_value()) << repos.error().to_string();
  EXPECT_EQ(names_of(*repos), kAll);
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/acme/repos");
  EXPECT_FALSE(requests[0].has_query_mark);
  EXPECT_TRUE(requests[1].target.starts_with("/v1/acme/repos?cursor="));
  EXPECT_EQ(requests[1].target.find("limit"), std::string::npos);
}

TEST_F(RestListing, NothingIsSentBeforeTheFirstItem) {
  log::CaptureSink sink(log::Level::Debug);
  // Creating the listing logs its start but sends no request; the first call of `next` fetches the
  // first page.
  auto listing = client_->list_repos("acme", 2);
  EXPECT_TRUE(server_->requests().empty());
  auto started = sink.with_message("listing repos");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].target, kRestReposTarget);
  EXPECT_EQ(started[0].field_text("org"), "acme");
  EXPECT_EQ(started[0].field_text("limit"), "Some(2)");
  ASSERT_TRUE(listing.next().has_value());
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(RestListing, PageSaysMoreWithoutCursorEndsTheListingWithAWarning) {
  log::CaptureSink sink(log::Level::Warn);
  // The page promises more but gives no cursor to ask with. What was read is kept and the call
  // succeeds, so the warning is the sole sign of the contradiction.
  server_->respond_next(200, page_json({"a", "b"}, /*has_more=*/true, nullptr));
  auto repos = client_->list_repos("acme", 2).collect();
  ASSERT_TRUE(repos.has_value());
  EXPECT_EQ(names_of(*repos), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(server_->requests().size(), 1u);
  // The sink takes Warn and above, so a single event means nothing else was reported either.
  auto warnings = sink.events();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(warnings[0].field_text("org"), "acme");
}

TEST_F(RestListing, PageWithoutMoreEndsEvenWithACursor) {
  log::CaptureSink sink(log::Level::Warn);
  // The flag decides, not the cursor: "next" is ignored, and no warning is logged.
  server_->respond_next(200, page_json({"a"}, /*has_more=*/false, "next"));
  auto repos = client_->list_repos("acme", 2).collect();
  ASSERT_TRUE(repos.has_value());
  EXPECT_EQ(names_of(*repos), (std::vector<std::string>{"a"}));
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_TRUE(sink.events().empty());
}

// A list cut short must not pass for the whole one (the record cache would keep it, and
// repositories would look missing): the repositories already read, then an error.
TEST_F(RestListing, RepeatedCursorEndsTheListingWithAnError) {
  struct Case {
    const char* name;
    std::vector<const char*> cursors;  // each page's next cursor
    std::string repeated;
  };
  // In the first case page one gives "same", request two sends it, and page two gives it again. In
  // the second, request two sends "A", request three sends "B", and page three returns to "A";
  // comparing with the latest cursor alone would miss that.
  const Case cases[] = {
      {"the one just sent", {"same", "same"}, "same"},
      {"a cycle", {"A", "B", "A"}, "A"},
  };
  for (const Case& c : cases) {
    server_->clear_requests();
    std::vector<std::string> want;
    for (std::size_t i = 0; i < c.cursors.size(); ++i) {
      want.push_back("r" + std::to_string(i));
      server_->respond_next(200, page_json({want.back()}, true, c.cursors[i]));
    }
    auto listing = client_->list_repos("acme", 1);
    std::vector<std::string> got;
    std::optional<RestError> error;
    // Two levels: an empty optional ends the listing, while a filled one holds either a repository
    // or an error.
    while (auto item = listing.next()) {
      if (!*item) {
        error = item->error();
        break;
      }
      got.push_back((*item)->name);
    }
    // Includes the repository of the page that carried the repeated cursor; its items are handed
    // out before the error.
    EXPECT_EQ(got, want) << c.name;
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_EQ(error->to_string(), "listing cursor repeats one already sent: \"" + c.repeated + "\"")
        << c.name;
    // Not transient, so a caller that retries on this test does not run into the same loop again.
    EXPECT_FALSE(is_transient_rest(*error)) << c.name;
    EXPECT_FALSE(listing.next().has_value()) << c.name;
    // One request for each queued page: the repeated cursor is noticed before it is sent again.
    EXPECT_EQ(server_->requests().size(), c.cursors.size()) << c.name;
  }
}

TEST_F(RestListing, FailedPageIsHandedOutAfterTheRepositoriesBeforeIt) {
  server_->respond_next(200, page_json({"a"}, true, "c"));
  server_->respond_next(500, R"({"error":{"code":"boom","message":"m"}})");
  auto listing = client_->list_repos("acme", 1);
  auto first = listing.next();
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->name, "a");
  // The second page is fetched only now, so its failure does not cost the caller the repository
  // already received.
  auto failed = listing.next();
  ASSERT_TRUE(failed && !failed->has_value());
  EXPECT_EQ(failed->error().to_string(),
            R"(http 500: {"error":{"code":"boom","message":"m","details":null}})");
  // An error ends the listing: the next call gives nothing and sends nothing.
  EXPECT_FALSE(listing.next().has_value());
  EXPECT_EQ(server_->requests().size(), 2u);
}

TEST_F(RestListing, EveryPageStartsAFreshRetrySchedule) {
  // Answers are used in the order queued: two failures and a page, then two failures and the last
  // page.
  server_->respond_next(503, "", 2);
  server_->respond_next(200, page_json({"a"}, true, "c"));
  server_->respond_next(429, "", 2);
  server_->respond_next(200, page_json({"b"}, false, nullptr));
  auto repos = client_->list_repos("acme", 1).collect();
  ASSERT_TRUE(repos.has_value()) << repos.error().to_string();
  EXPECT_EQ(names_of(*repos), (std::vector<std::string>{"a", "b"}));
  // If the schedule carried on across pages, the third wait would be 400 ms instead of 100 ms
  // again.
  EXPECT_EQ(time_.sleeps(), (std::vector<Nanos>{100ms, 200ms, 100ms, 200ms}));
}

TEST_F(RestListing, LimitIsCheckedBeforeAnythingIsSent) {
  // Values just outside the allowed range of 1 to 100, and a negative one. The failure comes out
  // as the listing's result, not from `list_repos` itself.
  for (std::int64_t limit : {0, 101, -1}) {
    auto result = client_->list_repos("acme", limit).collect();
    ASSERT_FALSE(result.has_value()) << limit;
    EXPECT_EQ(result.error().to_string(), "parameter validation");
    EXPECT_NE(result.error().debug_string().find("query.limit"), std::string::npos);
  }
  EXPECT_FALSE(client_->list_repos("", 10).collect().has_value());
  EXPECT_TRUE(server_->requests().empty());
  // Both ends of the range are allowed.
  for (std::int64_t limit : {1, 100}) {
    EXPECT_TRUE(client_->list_repos("acme", limit).collect().has_value()) << limit;
  }
}

TEST_F(RestListing, QueryValuesAreFormEncodedOneByOne) {
  // The cursor holds characters with a meaning in a query. Unescaped, "&" would start a new
  // parameter and "+" would be read as a space.
  RepoPageQuery query{.cursor = "a b+c/d=&e?f", .limit = 5, .tags = "team=front,x y"};
  auto page = client_->list_repos_page("ac me", query);
  ASSERT_EQ(server_->requests().size(), 1u);
  // A space becomes %20 in the path but "+" in the query, and a literal "+" becomes %2B, which
  // keeps the two apart.
  EXPECT_EQ(server_->requests()[0].target,
            "/v1/ac%20me/repos?cursor=a+b%2Bc%2Fd%3D%26e%3Ff&limit=5&tags=team%3Dfront%2Cx+y");

  server_->clear_requests();
  // Unset members are left out of the query altogether, not sent as empty values. Only "web" was
  // added with the team tag, so one repository remains.
  auto tagged = client_->list_repos_page("acme", {.cursor = {}, .limit = {}, .tags = "team=front"});
  ASSERT_TRUE(tagged.has_value()) << tagged.error().to_string();
  ASSERT_EQ(tagged->repos.size(), 1u);
  EXPECT_EQ(tagged->repos[0].name, "web");
  EXPECT_EQ(server_->requests()[0].target, "/v1/acme/repos?tags=team%3Dfront");
}

}  // namespace
}  // namespace tulv::client::testing
