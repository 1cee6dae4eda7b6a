// Extended attributes: the reserved names, the places outside every repository, and the error
// numbers of failed service calls.

#include "sync/xattrs.h"

#include "sync/change_ops.h"
#include "sync/xattr_errno.h"
#include "tests/sync/sync_fixture.h"

namespace tulv::sync::testing {
namespace {

using inode::testing::as;

// Each test builds a layer over the test service, walks down to README.md, and calls the get, set
// and clear functions by inode number. Results are checked from two sides: the map or error handed
// back, and the attributes and call counts at the service, which show whether a refused request
// was ever sent.
class Xattrs : public SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    // The stored "org" collides with a reserved name on purpose: reads must hide its value behind
    // the organisation's name, while the service goes on holding "stored".
    repo_->set_xattrs("README.md", {{"color", "blue"}, {"org", "stored"}});
  }

  // References from the root down to site's README.md: acme, site, README.md.
  std::vector<inode::LookupReply> readme(inode::TulvLL& ll) {
    // Held in a member so that the root reference outlives this call, like the references returned
    // to the test.
    root_ = ll.root();
    return walk(ll, root_, {"acme", "site", "README.md"});
  }

  // Gives none for an error that is not a posix one, so comparing the result with an expected
  // number fails the check instead of crashing.
  static std::optional<std::int32_t> errno_of(const storage::FsError& e) {
    if (auto p = as<storage::FsError::Posix>(e)) return p->errno_value;
    return std::nullopt;
  }

  inode::InodeRef root_;
};

TEST_F(Xattrs, GetOverlaysTheOrganisationAndRepository) {
  auto ll = build_with({});
  auto path = readme(*ll);
  ASSERT_EQ(path.size(), 3u);

  // The root lies in no organisation, so its map is empty, and that is a success rather than an
  // error. Each level below adds one name: "org" at acme, then "repo" at site.
  auto root = get_xattrs(*ll, inode::kRootIno);
  ASSERT_TRUE(root) << root.error().to_string();
  EXPECT_TRUE(root->empty());

  auto org = get_xattrs(*ll, path[0].ref.ino());
  ASSERT_TRUE(org) << org.error().to_string();
  EXPECT_EQ(*org, (XattrMap{{"org", "acme"}}));

  auto repo_root = get_xattrs(*ll, path[1].ref.ino());
  ASSERT_TRUE(repo_root) << repo_root.error().to_string();
  EXPECT_EQ(*repo_root, (XattrMap{{"org", "acme"}, {"repo", "site"}}));

  // The stored "org" is shown with the organisation's name in its place.
  auto file = get_xattrs(*ll, path[2].ref.ino());
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(*file, (XattrMap{{"color", "blue"}, {"org", "acme"}, {"repo", "site"}}));
}

TEST_F(Xattrs, ReservedNamesAreRefusedBeforeAnythingIsSent) {
  auto ll = build_with({});
  auto path = readme(*ll);
  ASSERT_EQ(path.size(), 3u);
  for (const char* reserved : {"org", "repo"}) {
    // The permitted "a" comes before the reserved name in the same batch. The last check of this
    // test finds no "a" stored, so one reserved entry refuses the whole batch, not just itself.
    auto set =
        set_xattrs(*ll, path[2].ref.ino(), {XattrEntry{"a", "1"}, XattrEntry{reserved, "x"}});
    ASSERT_FALSE(set);
    EXPECT_EQ(errno_of(set.error()), kErrnoPermission) << reserved;
    // The text pins the number itself, which a comparison with the named constant alone would not.
    EXPECT_EQ(set.error().to_string(), "posix errno 1");
  }
  // Refused even where no repository is: the names are checked first.
  auto on_org = set_xattrs(*ll, path[0].ref.ino(), {XattrEntry{"repo", "x"}});
  ASSERT_FALSE(on_org);
  EXPECT_EQ(errno_of(on_org.error()), kErrnoPermission);
  // Counts over all three attempts above, the two on the file and the one on the organisation.
  EXPECT_EQ(calls("SetXattrs"), 0u);
  EXPECT_FALSE(repo_->get_xattrs("README.md").contains("a"));
}

TEST_F(Xattrs, SetAndClearOutsideEveryRepositoryAreUnsupported) {
  auto ll = build_with({});
  auto path = readme(*ll);
  ASSERT_EQ(path.size(), 3u);
  // "a" is not reserved, so the name check passes and the place alone decides the error.
  for (inode::Ino ino : {inode::kRootIno, path[0].ref.ino()}) {
    auto set = set_xattrs(*ll, ino, {XattrEntry{"a", "1"}});
    ASSERT_FALSE(set);
    EXPECT_EQ(errno_of(set.error()), kErrnoNotSupported) << ino;
    auto cleared = clear_xattrs(*ll, ino);
    ASSERT_FALSE(cleared);
    EXPECT_EQ(errno_of(cleared.error()), kErrnoNotSupported) << ino;
  }
}

TEST_F(Xattrs, ReadOnlyRepositoryRefusesSetAndClear) {
  auto ll = build_with({data::RepoSpec{"site", std::nullopt, true}});
  auto path = readme(*ll);
  ASSERT_EQ(path.size(), 3u);
  auto set = set_xattrs(*ll, path[2].ref.ino(), {XattrEntry{"a", "1"}});
  ASSERT_FALSE(set);
  // Compared as text because this refusal reads differently from the "posix errno N" form of the
  // other failures.
  EXPECT_EQ(set.error().to_string(), "repo is read-only");
  auto cleared = clear_xattrs(*ll, path[2].ref.ino());
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().to_string(), "repo is read-only");
  EXPECT_EQ(calls("SetXattrs") + calls("ClearXattrs"), 0u);
}

TEST_F(Xattrs, SetAndClearTouchNeitherChangeNorCommit) {
  auto ll = build_with({});
  auto path = readme(*ll);
  ASSERT_EQ(path.size(), 3u);
  // Taken after the walk, so the comparison at the end covers the attribute calls alone.
  const auto before = current_change(*ll, sync_, "acme", "site");
  ASSERT_TRUE(before);

  // An entry without a value removes its name. From color and org stored, this leaves org and
  // size, and the reply lists only the removed "color", not the added "size".
  auto removed = set_xattrs(*ll, path[2].ref.ino(),
                            {XattrEntry{"size", "L"}, XattrEntry{"color", std::nullopt}});
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(*removed, std::vector<std::string>{"color"});
  EXPECT_EQ(repo_->get_xattrs("README.md"),
            (std::map<std::string, std::string>{{"org", "stored"}, {"size", "L"}}));
  auto cleared = clear_xattrs(*ll, path[2].ref.ino());
  ASSERT_TRUE(cleared) << cleared.error().to_string();
  // True here, where org and size were still stored. Clearing takes the stored "org" too, although
  // setting that name is refused.
  EXPECT_TRUE(*cleared);
  EXPECT_TRUE(repo_->get_xattrs("README.md").empty());

  EXPECT_EQ(current_change(*ll, sync_, "acme", "site").value(), *before);
  EXPECT_FALSE(ll->data()->repo_state("acme", "site")->read_write_state().has_change);
  EXPECT_EQ(calls("CreateChange") + calls("SnapshotChange"), 0u);
}

TEST_F(Xattrs, NonUtf8StoredValueIsAnInputOutputError) {
  // The byte 0xff never occurs in UTF-8. One such value fails the whole read; no partial map comes
  // back.
  repo_->set_xattrs("README.md", {{"bad", std::string("\xff\xfe", 2)}});
  auto ll = build_with({});
  auto path = readme(*ll);
  ASSERT_EQ(path.size(), 3u);
  auto got = get_xattrs(*ll, path[2].ref.ino());
  ASSERT_FALSE(got);
  EXPECT_EQ(errno_of(got.error()), kErrnoIo);
  EXPECT_EQ(got.error().to_string(), "posix errno 5");
}

// Every status code and its number. The codes the client retries (4, 8, 13, 14) and OK cannot
// be made to fail for good at the service without a long retry, so those rows check the mapping
// alone; every other row fails each of the three operations at the service.
TEST_F(Xattrs, FailedCallsReportTheStatusTableNumber) {
  // The expected numbers are literals, so a changed constant in the code under test cannot change
  // the table with it.
  struct Case {
    grpc::StatusCode code;
    std::int32_t errno_value;
    bool through_service;
  };
  const Case kCases[] = {
      {grpc::StatusCode::OK, 5, false},
      {grpc::StatusCode::CANCELLED, 5, true},
      {grpc::StatusCode::UNKNOWN, 5, true},
      {grpc::StatusCode::INVALID_ARGUMENT, 22, true},
      {grpc::StatusCode::DEADLINE_EXCEEDED, 5, false},
      {grpc::StatusCode::NOT_FOUND, 93, true},
      {grpc::StatusCode::ALREADY_EXISTS, 17, true},
      {grpc::StatusCode::PERMISSION_DENIED, 1, true},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, 5, false},
      {grpc::StatusCode::FAILED_PRECONDITION, 5, true},
      {grpc::StatusCode::ABORTED, 5, true},
      {grpc::StatusCode::OUT_OF_RANGE, 7, true},
      {grpc::StatusCode::UNIMPLEMENTED, 5, true},
      {grpc::StatusCode::INTERNAL, 5, false},
      {grpc::StatusCode::UNAVAILABLE, 5, false},
      {grpc::StatusCode::DATA_LOSS, 5, true},
      {grpc::StatusCode::UNAUTHENTICATED, 1, true},
  };
  auto ll = build_with({});
  auto path = readme(*ll);
  ASSERT_EQ(path.size(), 3u);
  const inode::Ino ino = path[2].ref.ino();

  // Turns the three different result types into an optional error, none meaning success, so one
  // loop can check them all.
  struct Operation {
    const char* method;
    std::function<std::optional<storage::FsError>()> run;
  };
  const Operation kOperations[] = {
      {"GetXattrs",
       [&]() -> std::optional<storage::FsError> {
         auto r = get_xattrs(*ll, ino);
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"SetXattrs",
       [&]() -> std::optional<storage::FsError> {
         auto r = set_xattrs(*ll, ino, {XattrEntry{"a", "1"}});
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"ClearXattrs",
       [&]() -> std::optional<storage::FsError> {
         auto r = clear_xattrs(*ll, ino);
         return r ? std::nullopt : std::optional(r.error());
       }},
  };

  for (const Case& c : kCases) {
    const int code = static_cast<int>(c.code);
    EXPECT_EQ(errno_for_status(c.code), c.errno_value) << "code " << code;
    if (!c.through_service) continue;
    for (const Operation& op : kOperations) {
      // One fault is enough because these codes are not retried; the call uses it up, so none is
      // left for the next row. With NOT_FOUND, for example, each operation must report 93 and the
      // text "posix errno 93". The 12 rows that go through the service make 36 failed calls on the
      // same inode.
      server_->controls().fail_next(op.method, 1, c.code, "scripted");
      auto error = op.run();
      ASSERT_TRUE(error) << op.method << " code " << code << " succeeded";
      EXPECT_EQ(errno_of(*error), c.errno_value) << op.method << " code " << code;
      EXPECT_EQ(error->to_string(), "posix errno " + std::to_string(c.errno_value));
    }
  }
}

}  // namespace
}  // namespace tulv::sync::testing
