/*
 * Checks how an organisation's repository list is cached, moving a manual clock and counting REST
 * requests to see when the service was asked. Single lookups and full listings share one cached
 * list per organisation, so either can fill it for the other. Failures are returned but not kept.
 */
#include <chrono>

#include "data_fixture.h"

namespace tulv::data::testing {
namespace {

using namespace std::chrono_literals;
using RecordsTest = DataFixture;

TEST_F(RecordsTest, ListsTheOrgOncePerTimeToLive) {
  auto site = data_->get_repo("acme", "site");
  ASSERT_TRUE(site.has_value()) << site.error().to_string();
  EXPECT_EQ(*site, (RepoListingEntry{"site", "main", repo_->record().id}));
  EXPECT_EQ(rest_requests(), 1u);

  // A repository made after the list was cached stays unknown until the entry is 300 s old.
  server_->model().create_repository("acme", "later");
  clock_->advance(299s);
  // A read at 299 s is still served from the cache and must not renew the entry, which expires one
  // second later all the same.
  EXPECT_TRUE(data_->ls_repos("acme").has_value());
  auto later = data_->get_repo("acme", "later");
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().to_string(), "repo 'acme/later' not found");
  EXPECT_EQ(rest_requests(), 1u);

  // An entry exactly as old as the time to live is expired.
  clock_->advance(1s);
  EXPECT_TRUE(data_->get_repo("acme", "later").has_value());
  EXPECT_EQ(rest_requests(), 2u);
  // The lookup just before refreshed the whole list, so this costs no request. The result is in
  // name order, with later ahead of site.
  auto all = data_->ls_repos("acme");
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].name, "later");
  EXPECT_EQ((*all)[1].name, "site");
  EXPECT_EQ(rest_requests(), 2u);
}

TEST_F(RecordsTest, AnEmptyOrgIsCachedLikeAnyOther) {
  // The organisation exists on the service but has no repositories, so its listing succeeds with
  // nothing in it. If an empty list were taken for a missing one, each of the lookups below would
  // ask again.
  server_->model().add_org("bare");
  data_->add_org_sync("bare", service_, std::nullopt, {});
  for (int i = 0; i < 3; ++i) {
    auto got = data_->get_repo("bare", "x");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), "repo 'bare/x' not found");
  }
  auto all = data_->ls_repos("bare");
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
  EXPECT_EQ(rest_requests(), 1u);
}

TEST_F(RecordsTest, NamesMatchExactly) {
  auto got = data_->get_repo("acme", "Site");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is<DataError::RepoNotFound>());
}

TEST_F(RecordsTest, ListingFailuresAreNotCached) {
  struct Case {
    const char* name;
    std::string org;
    int status;  // scripted answer, 0 for none
    std::string expected_prefix;
  };
  // Registered with the data layer but unknown to the service, so this failure comes from the
  // listing; nowhere fails because it was never registered.
  data_->add_org_sync("ghost", service_, std::nullopt, {});
  const Case cases[] = {
      {"unregistered org", "nowhere", 0, "org 'nowhere' not found"},
      {"org the service does not know", "ghost", 0, "org 'ghost' not found"},
      {"forbidden", "acme", 403, "list_repos on acme: http 403: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted answer is used up by the next request, so later ones get the real listing.
    if (c.status != 0) rest_->respond_next(c.status, test_server::error_body_json("x", "no"));
    auto got = data_->ls_repos(c.org);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().to_string().starts_with(c.expected_prefix)) << got.error().to_string();
  }
  // The failed listing of acme was not stored: the next request lists again and succeeds.
  rest_->clear_requests();
  EXPECT_TRUE(data_->get_repo("acme", "site").has_value());
  EXPECT_EQ(rest_requests(), 1u);
}

}  // namespace
}  // namespace tulv::data::testing
