/*
 * Runs the client's paged listings and its answer checks against two servers. One set of tests
 * uses the test service with a seeded repository, and the other uses a scripted service whose
 * handlers hand back exactly the answer a test wants. A test first sets handlers or queues
 * failures, then pulls items from a stream until it gets an empty optional, and finally compares
 * the items and the number of calls the server saw. The call count shows whether an answer was
 * retried, taken as final or never asked for. Retry waits run on a fake clock, so a full retry
 * schedule costs no real time.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "client/listings.h"
#include "scripted_service.h"
#include "util/log_capture.h"
#include "vcs_fixture.h"

namespace tulv::client {
namespace {

using testing::VcsFixture;

// 250 files at the root: three pages of the service's 100.
class VcsListings : public VcsFixture {
 protected:
  // Modes are written as the octal digits of a git mode read as a decimal number, so a symlink is
  // 120000 and not 0120000. The assertions below expect the same form back.
  std::map<std::string, test_server::SeedFile> seed() const override {
    std::map<std::string, test_server::SeedFile> files;
    for (int i = 0; i < 250; ++i) files[fmt::format("f{:03}.txt", i)] = {std::to_string(i)};
    files["dir/inner.txt"] = {"inner"};
    files["link"] = {"f000.txt", 120000};
    files["tool"] = {"#!/bin/sh\n", 100755};
    return files;
  }

  // Asks the repository model directly and not the client, so it adds nothing to the call counts
  // the tests check.
  TreeId root_tree() {
    auto tree = repo_->commit_tree(main_commit_.bytes());
    EXPECT_TRUE(tree.has_value());
    return TreeId(testing::to_oid(*tree));
  }
};

TEST_F(VcsListings, TreeListingReadsEveryPageAndConvertsEntries) {
  auto listing = fetch_tree_listing(*client_, "acme", "site", root_tree());
  ASSERT_TRUE(listing.has_value()) << listing.error().to_string();
  // 250 numbered files plus dir, link and tool. The file inside dir is not an entry of the root,
  // since a listing covers one level only.
  ASSERT_EQ(listing->size(), 253u);
  std::map<std::string, TreeListingEntry> by_name;
  for (auto& e : *listing) by_name[e.name] = e;
  EXPECT_EQ(by_name["dir"].kind, TreeListingEntry::Kind::Tree);
  EXPECT_EQ(by_name["dir"].file_type, TreeListingEntry::FileType::Directory);
  EXPECT_EQ(by_name["link"].kind, TreeListingEntry::Kind::Blob);
  EXPECT_EQ(by_name["link"].file_type, TreeListingEntry::FileType::Symlink);
  EXPECT_EQ(by_name["link"].mode, 120000u);
  EXPECT_EQ(by_name["tool"].mode, 100755u);
  EXPECT_EQ(by_name["f007.txt"].file_type, TreeListingEntry::FileType::Regular);
  // The content of each numbered file is its number without padding, so f007.txt holds "7": one
  // byte, and the blob id of that one character.
  EXPECT_EQ(by_name["f007.txt"].size, 1u);
  EXPECT_EQ(by_name["f007.txt"].oid, blob_oid("7"));

  auto pages = controls().calls("ListTree");
  // 253 entries at 100 a page come as 100, 100 and 53.
  ASSERT_EQ(pages.size(), 3u);
  for (const auto& page : pages) {
    const auto* request = page.request<vcs::ListTreeRequest>();
    EXPECT_TRUE(request->include_sizes());
    EXPECT_TRUE(request->has_page());
    EXPECT_EQ(TreeId(*Oid::from_wire(request->tree_oid())), root_tree());
  }
  // The first request carries a page message that is present but has no fields set; only later
  // requests bring a token.
  EXPECT_EQ(pages[0].request<vcs::ListTreeRequest>()->page().ByteSizeLong(), 0u);
  EXPECT_FALSE(pages[1].request<vcs::ListTreeRequest>()->page().page_token().empty());
}

TEST_F(VcsListings, EveryPageStartsAFreshRetrySchedule) {
  TreeEntryStream stream = client_->list_tree(root_tree());
  // Reads page one before the clock moves and before any failure is queued, so both failures below
  // fall on page two.
  ASSERT_TRUE(stream.next().has_value());
  // The first page took nearly the whole budget; the second still gets its own 30 s.
  clock_.advance(std::chrono::milliseconds(29950));
  controls().fail_next("ListTree", 2, grpc::StatusCode::UNAVAILABLE, "blip");
  // Starts at one for the item already taken above.
  int items = 1;
  // The outer optional says whether the listing goes on, and the inner result whether this item is
  // an error. An empty optional is the normal end.
  while (auto item = stream.next()) {
    ASSERT_TRUE(item->has_value()) << item->error().to_string();
    ++items;
  }
  EXPECT_EQ(items, 253);
  // One call for page one, three for page two (two failures, then success) and one for page three.
  EXPECT_EQ(controls().call_count("ListTree"), 5u);
}

// A listing is all or nothing: the entries of page one are not handed out when page two fails.
TEST_F(VcsListings, FailedPageFailsTheWholeListing) {
  TreeEntryStream probe = client_->list_tree(root_tree());
  ASSERT_TRUE(probe.next().has_value());
  controls().clear_calls();
  // Page one succeeds, page two is refused.
  controls().delay_next("ListTree", 1, std::chrono::milliseconds(0));
  // Queued behind the zero delay, which uses up the first call, so the refusal meets the second
  // one.
  controls().fail_next("ListTree", 1, grpc::StatusCode::PERMISSION_DENIED, "no");
  auto listing = fetch_tree_listing(*client_, "acme", "site", root_tree());
  ASSERT_FALSE(listing.has_value());
  // The error keeps the operation and the tree with its repository as context, next to the gRPC
  // status it came from.
  EXPECT_EQ(listing.error().context().op, "list_tree");
  EXPECT_EQ(listing.error().context().resource, root_tree().to_hex() + " in acme/site");
  ASSERT_NE(listing.error().grpc_status(), nullptr);
  EXPECT_EQ(listing.error().grpc_status()->error_code(), grpc::StatusCode::PERMISSION_DENIED);
  // Page one and the refused page two. PERMISSION_DENIED is final, so there is no third call.
  EXPECT_EQ(controls().call_count("ListTree"), 2u);
}

TEST_F(VcsListings, ChangeSummariesStopAtTheirCount) {
  ChangeSummaryStream none(*client_, "acme", "site", main_commit_, 0);
  // A count of zero ends the stream before the server is asked anything.
  EXPECT_FALSE(none.next().has_value());
  EXPECT_EQ(controls().call_count("ListChanges"), 0u);

  ChangeSummaryStream one(*client_, "acme", "site", main_commit_, 3);
  auto first = one.next();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->change_id, main_change_.to_string());
  EXPECT_EQ((*first)->commit_id, main_commit_.to_hex());
  // The history holds one change although three were allowed, so the stream ends early. The second
  // read shows that an ended stream stays ended, and the count below that it sends no further
  // call.
  EXPECT_FALSE(one.next().has_value());
  EXPECT_FALSE(one.next().has_value());
  EXPECT_EQ(controls().call_count("ListChanges"), 1u);
}

// Only kind 2 becomes a tree and only kind 4 a symlink; the other values tried, 7 among them, fall
// back to a regular blob.
TEST(TreeListingEntryConversion, KindsMapToFileTypes) {
  struct Case {
    int kind;
    TreeListingEntry::Kind listed;
    TreeListingEntry::FileType type;
  };
  using K = TreeListingEntry::Kind;
  using F = TreeListingEntry::FileType;
  const Case cases[] = {{0, K::Blob, F::Regular},   {1, K::Blob, F::Regular},
                        {2, K::Tree, F::Directory}, {3, K::Blob, F::Regular},
                        {4, K::Blob, F::Symlink},   {7, K::Blob, F::Regular}};
  for (const Case& c : cases) {
    vcs::TreeEntry entry;
    entry.set_name("n");
    entry.set_kind(static_cast<vcs::TreeEntryKind>(c.kind));
    // The same mode in every row, even where it does not suit the kind: the file type follows from
    // the kind alone, and the mode is passed through unchanged.
    entry.set_mode(40000);
    entry.set_size_bytes(9);
    entry.set_symlink_target("ignored");
    auto listed = TreeListingEntry::from_tree_entry(std::move(entry));
    EXPECT_EQ(listed.kind, c.listed) << "kind " << c.kind;
    EXPECT_EQ(listed.file_type, c.type) << "kind " << c.kind;
    EXPECT_EQ(listed.oid, Oid()) << "absent id reads as zeros";
    EXPECT_EQ(listed.size, 9u);
    EXPECT_EQ(listed.mode, 40000u);
    EXPECT_EQ(listed.name, "n");
  }
}

// Answers the test service never gives: members missing from an otherwise good answer.
class VcsAnswerChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientConfig config;
    config.vcs_url = server_.address();
    config.retry_env = clock_.env();
    service_ = *ServiceClient::create(config);
    client_ = VcsClient::create(*service_, "repo");
  }
  // Handlers read the test's locals; taking their lock orders those reads before the stack they
  // live on is reused.
  void TearDown() override { auto held = scripted().lock(); }
  testing::ScriptedService& scripted() { return server_.service(); }

  // Members are destroyed in reverse order: the client and its service go first, then the server,
  // and the clock that drives the retries last.
  testing::FakeRetryClock clock_;
  testing::ScriptedServer server_;
  std::shared_ptr<ServiceClient> service_;
  std::shared_ptr<VcsClient> client_;
};

// A well-formed answer that lacks its main member is final. It fails with INTERNAL after the call
// has succeeded, outside the retry loop.
TEST_F(VcsAnswerChecks, MissingMembersAreInternalAndNotRetried) {
  // Atomic because the handler runs on a server thread while the test reads the count.
  std::atomic<int> commit_calls{0};
  scripted().get_commit = [&](const vcs::GetCommitRequest&, vcs::GetCommitResponse*) {
    // Calls one and two are refused as busy and retried; call three succeeds with an empty
    // response. That makes three calls and two retry warnings, with no fourth call for the missing
    // commit.
    return ++commit_calls <= 2 ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy")
                               : grpc::Status::OK;
  };
  scripted().get_change = [](const auto&, vcs::GetChangeResponse*) { return grpc::Status::OK; };
  scripted().resolve_ref = [](const auto&, vcs::ResolveRefResponse*) { return grpc::Status::OK; };
  scripted().create_change = [](const auto&, vcs::CreateChangeResponse*) {
    return grpc::Status::OK;
  };
  log::CaptureSink sink(log::Level::Warn);
  auto commit = client_->get_commit(CommitId());
  ASSERT_FALSE(commit.has_value());
  EXPECT_EQ(commit.error().message(), "server returned empty commit");
  EXPECT_EQ(commit_calls.load(), 3);
  EXPECT_EQ(sink.events().size(), 2u);

  struct Case {
    std::function<VcsResult<int>()> call;
    const char* message;
  };
  // Throws the value away and keeps the error, so calls with different result types fit into one
  // table.
  auto drop = [](auto r) -> VcsResult<int> {
    if (!r) return std::unexpected(r.error());
    return 0;
  };
  const Case cases[] = {
      {[&] { return drop(client_->get_change(ChangeId())); }, "server returned empty change"},
      {[&] { return drop(client_->resolve_ref("refs/heads/x")); }, "server returned empty ref"},
      {[&] { return drop(client_->create_from_commit(CommitId(), std::nullopt)); },
       "server returned empty change"},
  };
  for (const Case& c : cases) {
    // The service's counter runs on across rows, so each row looks at the difference.
    int before = scripted().calls;
    auto result = c.call();
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(scripted().calls - before, 1) << c.message;
  }
}

TEST_F(VcsAnswerChecks, RefsAndChangesWithoutTheirIds) {
  // The handler copies this message into each answer, so changing it between calls changes what
  // the server says next.
  vcs::RefInfo ref;  // shared with the handler: touched under the service's lock
  scripted().resolve_ref = [&](const auto&, vcs::ResolveRefResponse* resp) {
    *resp->mutable_ref() = ref;
    return grpc::Status::OK;
  };
  // Neither id: the change test comes first and names the bookmark, not the ref.
  auto resolved = client_->resolve_rev(RepoTarget::bookmark("main"));
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().message(),
            "bookmark 'main' has no active change (unexpected server state)");
  {
    // The block releases the lock before the next call, whose handler needs it.
    auto held = scripted().lock();
    ChangeId().to_wire(ref.mutable_change_id());
  }
  resolved = client_->resolve_rev(RepoTarget::bookmark("main"));
  EXPECT_EQ(resolved.error().message(),
            "bookmark 'main' has no target commit (unexpected server state)");
  {
    auto held = scripted().lock();
    // Now neither id is set again, but creating from a ref needs only the target commit, so its
    // absence is what gets reported.
    ref.clear_change_id();
  }
  auto created = client_->create_from_ref("refs/heads/main", std::nullopt);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(created.error().message(), "ref has no target OID");

  // The embedded commit's id wins over current_commit_oid; either alone serves.
  Oid embedded = blob_oid("embedded");
  Oid plain = blob_oid("plain");
  vcs::Change change;
  embedded.to_wire(change.mutable_current_commit()->mutable_oid());
  plain.to_wire(change.mutable_current_commit_oid());
  EXPECT_EQ(VcsClient::current_commit(change), CommitId(embedded));
  // The embedded commit is still present, only without its id, and that is enough to fall back to
  // the plain field.
  change.mutable_current_commit()->clear_oid();
  EXPECT_EQ(VcsClient::current_commit(change), CommitId(plain));
  change.clear_current_commit_oid();
  auto none = VcsClient::current_commit(change);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "change has no current commit (unexpected server state)");

  // Two changes, each lacking one of the two ids a summary needs, on a single page that names no
  // next one.
  scripted().list_changes = [&](const auto&, vcs::ListChangesResponse* resp) {
    auto* without_id = resp->add_changes();
    plain.to_wire(without_id->mutable_current_commit_oid());
    auto* without_commit = resp->add_changes();
    ChangeId().to_wire(without_commit->mutable_id());
    return grpc::Status::OK;
  };
  ChangeSummaryStream summaries(*client_, "acme", "site", CommitId(), 10);
  auto first = summaries.next();
  // An item that is present and holds an error. A bad change costs only its own place: the stream
  // goes on to the second one and then ends normally.
  ASSERT_TRUE(first.has_value() && !first->has_value());
  EXPECT_EQ(std::get<util::Fault>(first->error()).message(), "change missing id");
  auto second = summaries.next();
  ASSERT_TRUE(second.has_value() && !second->has_value());
  EXPECT_EQ(std::get<util::Fault>(second->error()).message(), "change missing commit oid");
  EXPECT_FALSE(summaries.next().has_value());
}

// Unlike a missing member, a malformed id is found while the answer is being decoded, within the
// attempt. The code is INTERNAL in both cases, so the code alone does not tell whether a call was
// retried.
TEST_F(VcsAnswerChecks, MalformedAnswersFailInsideTheAttemptAndAreRetried) {
  scripted().get_change = [](const auto&, vcs::GetChangeResponse* resp) {
    // One byte short of the 20 an object id must have.
    resp->mutable_change()->mutable_current_commit_oid()->set_value(std::string(19, 'x'));
    return grpc::Status::OK;
  };
  auto read = client_->get_change(ChangeId());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(read.error().message(),
            "failed to decode Protobuf message: Change.current_commit_oid: "
            "GetChangeResponse.change: OID length mismatch: expected 20, got 19");
  EXPECT_EQ(scripted().calls, 9);  // every attempt the 30 s schedule allows
}

// A page without items is not the end of a listing; only a missing next token is. The first page
// is empty but names t1, t1 brings two items and names t2, and t2 has neither items nor a token.
TEST_F(VcsAnswerChecks, EmptyMiddlePageLeadsStraightToTheNextOne) {
  std::vector<std::string> tokens;
  scripted().list_changes = [&](const vcs::ListChangesRequest& req,
                                vcs::ListChangesResponse* resp) {
    tokens.push_back(req.page().page_token());
    if (req.page().page_token().empty()) {
      resp->set_next_page_token("t1");  // no items on this page
    } else if (req.page().page_token() == "t1") {
      for (int i = 0; i < 2; ++i) {
        auto* change = resp->add_changes();
        ChangeId().to_wire(change->mutable_id());
        Oid().to_wire(change->mutable_current_commit_oid());
      }
      resp->set_next_page_token("t2");
    }
    return grpc::Status::OK;
  };
  ChangeStream stream = client_->list_changes(CommitId());
  int items = 0;
  while (auto item = stream.next()) {
    ASSERT_TRUE(item->has_value()) << item->error().to_string();
    ++items;
  }
  EXPECT_EQ(items, 2);
  // The handler writes the tokens on a server thread, so they are read under its lock.
  auto held = scripted().lock();
  EXPECT_EQ(tokens, (std::vector<std::string>{"", "t1", "t2"}));
}

// A change the summary stream can read: an id and a current commit id.
vcs::Change scripted_change(std::uint8_t n) {
  vcs::Change change;
  ChangeId(ChangeId::Bytes{n}).to_wire(change.mutable_id());
  Oid(Oid::Bytes{n}).to_wire(change.mutable_current_commit_oid());
  return change;
}

TEST_F(VcsAnswerChecks, ChangeSummariesOfScriptedPages) {
  struct Case {
    const char* name;
    std::uint64_t take;
    int first_page;          // changes on the first page, which names a second one
    bool second_page_fails;  // else the second page repeats the first page's token
    std::size_t summaries;
    int calls;
    bool ends_in_error;
  };
  const Case cases[] = {
      {"take smaller than a page", 3, 50, true, 3, 1, false},
      {"failure on the second page", 10, 2, true, 2, 2, true},
      {"second page token repeats", 10, 2, false, 4, 2, true},
  };
  // Row one takes 3 of 50 changes and never reaches the failing page. Row two gives 2 and then the
  // refusal. Row three gives 2 from each page, and only then reports the repeated token, without a
  // third call that could loop for ever.
  for (const Case& c : cases) {
    std::atomic<int> calls{0};
    scripted().list_changes = [&](const vcs::ListChangesRequest& req,
                                  vcs::ListChangesResponse* resp) {
      ++calls;
      if (req.page().page_token().empty()) {
        for (int i = 0; i < c.first_page; ++i) *resp->add_changes() = scripted_change(i + 1);
        resp->set_next_page_token("p2");
        return grpc::Status::OK;
      }
      if (c.second_page_fails) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no");
      // Numbered from 100 so that they differ from the first page's changes, which are numbered
      // from 1.
      for (int i = 0; i < 2; ++i) *resp->add_changes() = scripted_change(100 + i);
      resp->set_next_page_token("p2");
      return grpc::Status::OK;
    };
    ChangeSummaryStream stream(*client_, "acme", "site", CommitId(), c.take);
    std::size_t summaries = 0;
    std::optional<std::string> error;
    while (auto item = stream.next()) {
      if (!*item) {
        // The error is a variant, and each of its alternatives can print itself.
        error = std::visit([](const auto& e) { return e.to_string(); }, item->error());
        break;
      }
      ++summaries;
    }
    EXPECT_EQ(summaries, c.summaries) << c.name;
    EXPECT_EQ(calls.load(), c.calls) << c.name;
    EXPECT_EQ(error.has_value(), c.ends_in_error) << c.name;
    if (error && !c.second_page_fails) {
      EXPECT_NE(error->find("listing page token repeats one already sent"), std::string::npos)
          << *error;
    }
    // Whether it stopped at its count or at an error, the stream gives nothing more.
    EXPECT_FALSE(stream.next().has_value()) << c.name;
  }
}

// Only names that begin with "refs/heads/" exactly (case-sensitive) lose it.
TEST_F(VcsAnswerChecks, BookmarkNamesLoseTheHeadsPrefixOnly) {
  scripted().list_refs = [](const vcs::ListRefsRequest&, vcs::ListRefsResponse* resp) {
    for (const char* name : {"refs/heads/", "refs/heads/main", "main", "refs/tags/v1",
                             "REFS/HEADS/x", "Refs/heads/y", "refs/heads/refs/heads/z"}) {
      resp->add_refs()->set_ref_name(name);
    }
    return grpc::Status::OK;
  };
  auto stream = client_->list_bookmarks();
  std::vector<std::string> names;
  while (auto item = stream.next()) {
    ASSERT_TRUE(item->has_value()) << item->error().to_string();
    names.push_back(**item);
  }
  // Order and duplicates are kept. The bare prefix becomes an empty name, and a doubled prefix is
  // removed once only.
  EXPECT_EQ(names, (std::vector<std::string>{"", "main", "main", "refs/tags/v1", "REFS/HEADS/x",
                                             "Refs/heads/y", "refs/heads/z"}));
}

}  // namespace
}  // namespace tulv::client
