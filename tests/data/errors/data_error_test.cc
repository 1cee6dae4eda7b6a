/*
 * Pins the user-facing and debug texts of DataError's variants, then checks that an error built
 * from a failed client call keeps its gRPC status reachable.
 */
#include "data/data_error.h"

#include <gtest/gtest.h>

namespace tulv::data {
namespace {

TEST(DataError, TextsOfEachVariant) {
  client::CommitId commit(*client::Oid::from_hex("00112233445566778899aabbccddeeff00112233"));
  struct Case {
    DataError error;
    std::string text;
    std::string debug_prefix;
  };
  const Case cases[] = {
      {DataError::org_not_found("acme"), "org 'acme' not found", "OrgNotFound(\"acme\")"},
      {DataError::repo_not_found("acme", "web"), "repo 'acme/web' not found",
       "RepoNotFound(\"acme\", \"web\")"},
      {DataError::read_only(), "repo is read-only", "ReadOnly"},
      {DataError::MountModeMismatch{"acme"},
       "org 'acme' is in 'mount all' mode; explicit mode required", "MountModeMismatch("},
      {DataError::CommitHasConflicts{commit},
       "commit '00112233445566778899aabbccddeeff00112233' has conflicts", "CommitHasConflicts("},
      {DataError::NoActiveChange{},
       "no active change on this empty repo \u2014 write a file or run 'tulv new' first",
       "NoActiveChange"},
      {DataError::fault(util::Fault::system("disk gone")), "system error: disk gone", "Fault("},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    // rfind with position 0 can match only at the start, giving 0 for a match and npos otherwise.
    // Just the prefix is fixed, which leaves the way a payload such as the commit is printed free
    // to change.
    EXPECT_EQ(c.error.debug_string().rfind(c.debug_prefix, 0), 0u) << c.error.debug_string();
  }
}

TEST(DataError, SdkShowsContextThenSource) {
  auto e = DataError::sdk("list_tree", "abc in acme/web",
                          client::VcsError::grpc(grpc::StatusCode::NOT_FOUND, "no tree"));
  // Only the operation and its context are pinned here; the source error's own wording follows the
  // colon and may vary.
  EXPECT_EQ(e.to_string().rfind("list_tree on abc in acme/web: ", 0), 0u) << e.to_string();
  // Must stop the test on null, because the next line dereferences the pointer.
  ASSERT_NE(e.grpc_status(), nullptr);
  EXPECT_EQ(e.grpc_status()->error_code(), grpc::StatusCode::NOT_FOUND);
  // An error that did not come from a gRPC call yields null, so callers have to test the pointer
  // before using it.
  EXPECT_EQ(DataError::read_only().grpc_status(), nullptr);
}

}  // namespace
}  // namespace tulv::data
