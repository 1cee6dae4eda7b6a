/*
 * Checks how TulvLL opens, reads, cuts and sizes files against a test server, using the server's
 * call counters to tell a fetch from a cached answer. OpenReadTest covers plain, ignored, local
 * and directory inodes. ConflictedOpenTest sets up a conflict before README.md is looked up, while
 * ConflictFailureTest publishes one after the lookup, so that open itself has to fetch the sides.
 * Counter baselines are taken after the walk to the inode, because a lookup may fetch blobs of its
 * own.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "inode/conflict_text.h"
#include "inode/tulv_ll.h"
#include "inode/wal_link.h"
#include "ll_fixture.h"

namespace tulv::inode {
namespace {

using storage::OpenFlags;

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

client::Oid oid_of(const test_server::ObjectId& id) {
  return *client::Oid::from_bytes(
      std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

class OpenReadTest : public testing::LlFixture {
 protected:
  void SetUp() override {
    LlFixture::SetUp();
    ll_ = build();
    ASSERT_TRUE(ll_);
    root_ = ll_->root();
  }

  // The reference of acme/site/<path...>; its directories stay pinned, as the path layer pins
  // them, so the walk from the file to its repository finds every record.
  InodeRef ref(const std::vector<std::string>& names) {
    return site_ref(*ll_, root_, names, pinned_);
  }

  // A helper that returns a value cannot use ASSERT, so a failed open is recorded and the caller
  // goes on with a default handle.
  FileHandle must_open(const InodeRef& r, std::uint32_t flags = OpenFlags::RDONLY) {
    auto h = ll_->open(r, OpenFlags(flags));
    EXPECT_TRUE(h.has_value()) << h.error().to_string();
    return h ? std::move(*h) : FileHandle{};
  }

  std::string must_read(const FileHandle& h, std::uint64_t offset, std::uint32_t size) {
    auto r = ll_->read(h, offset, size);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? text(*r) : std::string("<failed>");
  }

  std::vector<InodeRef> pinned_;
  std::shared_ptr<TulvLL> ll_;
  InodeRef root_;
};

TEST_F(OpenReadTest, OpenFetchesNothingAndReadsClipAtTheEnd) {
  InodeRef readme = ref({"README.md"});
  const auto blobs_before = calls("GetBlob");
  FileHandle first = must_open(readme);
  FileHandle second = must_open(readme);
  EXPECT_EQ(calls("GetBlob"), blobs_before);
  // Handles are numbered from 0 in order of opening, so nothing in SetUp or ref() may open a file.
  EXPECT_EQ(first.fh, 0u);
  EXPECT_EQ(second.fh, 1u);
  EXPECT_EQ(ll_->file_wal()->entry_count(), 0u);

  struct Case {
    std::uint64_t offset;
    std::uint32_t size;
    std::string want;
  };
  // The blob is the 6 bytes "hello\n". Offset 3 with size 100 is clipped to the last 3 bytes.
  // Offset 6 is exactly the end and 100 lies beyond it; both give an empty success, not an error.
  for (const Case& c : std::vector<Case>{
           {0, 4, "hell"}, {3, 100, "lo\n"}, {0, 6, "hello\n"}, {6, 10, ""}, {100, 1, ""}}) {
    EXPECT_EQ(must_read(first, c.offset, c.size), c.want) << c.offset << "+" << c.size;
  }
  // The whole blob was fetched once; every piece is cut from it.
  EXPECT_EQ(calls("GetBlob"), blobs_before + 1);
  // Another handle of the same inode is served from the copy the first one fetched, so the cache
  // is not tied to a handle.
  EXPECT_EQ(must_read(second, 1, 2), "el");
  EXPECT_EQ(calls("GetBlob"), blobs_before + 1);
}

TEST_F(OpenReadTest, TruncatingOpenEmptiesTheFileWithoutReadingIt) {
  InodeRef main_cc = ref({"src", "main.cc"});
  const auto blobs_before = calls("GetBlob");
  // The old content is dropped without being downloaded. The handle is write-only, yet the read
  // below succeeds: read does not refuse by access mode here.
  FileHandle h = must_open(main_cc, OpenFlags::WRONLY | OpenFlags::TRUNC);
  EXPECT_EQ(must_read(h, 0, 100), "");
  EXPECT_EQ(calls("GetBlob"), blobs_before);
  auto attr = ll_->getattr(main_cc.ino());
  ASSERT_TRUE(attr.has_value());
  EXPECT_EQ(attr->size, 0u);
  // The written (here: emptied) content is what the file reads as; its stored blob is unchanged.
  auto stored = ll_->read_full_blob(main_cc.ino());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(text(**stored), "int main() {}\n");
}

TEST_F(OpenReadTest, DirectoriesAndSynthesisedInodes) {
  InodeRef src = ref({"src"});
  FileHandle dir = must_open(src);
  auto read = ll_->read(dir, 0, 10);
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().to_string().find("read called on a directory inode"), std::string::npos);
  auto full = ll_->read_full_blob(src.ino());
  ASSERT_FALSE(full.has_value());
  EXPECT_NE(full.error().to_string().find("read_full_blob called on a directory inode"),
            std::string::npos);
  auto oid = stored_oid(*ll_, src.ino());
  ASSERT_FALSE(oid.has_value());
  EXPECT_NE(oid.error().to_string().find("stored_oid called on non-blob inode"), std::string::npos);

  // Reading the organisation or the root gives empty content instead of the directory error that
  // src gives, so the two kinds need separate checks.
  auto acme = must(*ll_, root_, "acme");
  FileHandle org = must_open(acme.ref);
  EXPECT_EQ(must_read(org, 0, 10), "");
  FileHandle top = must_open(root_);
  EXPECT_EQ(must_read(top, 0, 10), "");
}

TEST_F(OpenReadTest, AHeldFileUnderAnIgnoreRuleIsCutThroughTheWriteBuffer) {
  InodeRef log = ref({"debug.log"});
  const auto ops = calls("ApplyOps");
  FileHandle h = must_open(log);
  EXPECT_EQ(must_read(h, 0, 100), "old log\n");
  // Cutting to 3 keeps the first 3 of the 8 bytes of "old log\n", so unlike a truncating open this
  // depends on the old content.
  auto cut = ll_->setattr(log, 3, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(cut.has_value()) << cut.error().to_string();
  EXPECT_EQ(cut->size, 3u);
  EXPECT_EQ(must_read(h, 0, 100), "old");
  // The service holds it: the cut is uploaded like any other change.
  ASSERT_TRUE(ll_->file_wal()->flush(log.ino()).has_value());
  EXPECT_GT(calls("ApplyOps"), ops);
}

// A blob's fetch takes no more than the size its tree entry gave: a stream that sends more is cut
// off there, on every way a file's blob is read, and not tried again.
TEST_F(OpenReadTest, ABlobStreamLongerThanItsEntrysSizeFailsAtThatSize) {
  // The size is the length of the stored content, 6 for "hello\n", 14 for "int main() {}\n" and 8
  // for "old log\n", and is the limit the error must name. The callback returns the error, or
  // nothing if the read succeeded.
  struct Case {
    const char* name;
    std::vector<std::string> path;
    std::uint64_t size;
    std::function<std::optional<FsError>(const InodeRef&)> read;
  };
  auto by_read = [&](const InodeRef& r) -> std::optional<FsError> {
    auto got = ll_->read(must_open(r), 0, 100);
    return got ? std::nullopt : std::optional<FsError>(got.error());
  };
  const Case cases[] = {
      {"read", {"README.md"}, 6, by_read},
      {"read_full_blob",
       {"src", "main.cc"},
       14,
       [&](const InodeRef& r) -> std::optional<FsError> {
         auto got = ll_->read_full_blob(r.ino());
         return got ? std::nullopt : std::optional<FsError>(got.error());
       }},
      {"read of an ignored file", {"debug.log"}, 8, by_read},
      {"truncation of an ignored file",
       {"debug.log"},
       8,
       [&](const InodeRef& r) -> std::optional<FsError> {
         auto got = ll_->setattr(r, 3, std::nullopt, std::nullopt, std::nullopt);
         return got ? std::nullopt : std::optional<FsError>(got.error());
       }},
  };
  test_server::BlobMode overlong;
  overlong.omit_eof = true;
  overlong.chunks_after_eof = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->controls().set_blob_mode(overlong);
    InodeRef file = ref(c.path);
    const auto before = calls("GetBlob");
    auto failed = c.read(file);
    ASSERT_TRUE(failed.has_value());
    EXPECT_NE(failed->to_string().find(fmt::format("blob stream longer than {} bytes", c.size)),
              std::string::npos)
        << failed->to_string();
    // Exactly one more call means no retry. debug.log appears in two cases, so the count in the
    // second also shows that the first left no partial blob behind to serve it.
    EXPECT_EQ(calls("GetBlob"), before + 1);
  }
  // The stream as sent, not the entries, was at fault: the blobs read once it behaves.
  server_->controls().reset_blob_mode();
  EXPECT_EQ(must_read(must_open(ref({"README.md"})), 0, 100), "hello\n");
}

TEST_F(OpenReadTest, NewLocalFileReadsItsPendingContent) {
  auto top = ll_->ephemeral().ensure_parents("acme", "site", "");
  ASSERT_TRUE(top.has_value());
  auto node = storage::EphemeralNode::new_file(ll_->ephemeral().heap(), {}, 0644);
  ASSERT_TRUE(node.has_value());
  ASSERT_TRUE((*top)->insert_child("new.txt", *node).has_value());
  InodeRef fresh = ref({"new.txt"});
  ASSERT_TRUE(ll_->table().get(fresh.ino())->backing.is_local());

  FileHandle h = must_open(fresh);
  EXPECT_EQ(must_read(h, 0, 10), "");
  auto none = ll_->read_full_blob(fresh.ino());
  // An optional inside an expected: the call worked, but a local file with nothing pending has no
  // content to hand out.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // Set after the open, so the handle must find the content at read time. Of the 8 bytes
  // "pending\n", offset 2 with size 3 gives "ndi", offset 5 gives the remaining "ng\n", and offset
  // 8 is the end.
  ll_->table().pending_content().insert_or_assign(fresh.ino(), "pending\n");
  EXPECT_EQ(must_read(h, 2, 3), "ndi");
  EXPECT_EQ(must_read(h, 5, 100), "ng\n");
  EXPECT_EQ(must_read(h, 8, 1), "");
  auto full = ll_->read_full_blob(fresh.ino());
  ASSERT_TRUE(full.has_value() && full->has_value());
  EXPECT_EQ(text(**full), "pending\n");
}

// --- Conflicted files.

constexpr const char* kBase = "a\nb\nc\n";
constexpr const char* kSide1 = "a\nB1\nc\n";
constexpr const char* kSide2 = "a\nB2\nc\n";
// Lines a and c agree in all three texts and stay outside the markers; the second line alone
// conflicts, with the base block between the two sides.
constexpr const char* kMerged =
    "a\n<<<<<<< conflict 1 of 1\n+++++++ side #1\nB1\n------- base\nb\n+++++++ side #2\nB2\n"
    ">>>>>>> conflict 1 of 1 ends\nc\n";

// The current change of acme/site holds a conflict at README.md; switching to it (as the
// repository synchronisation does) brings the conflict list from the service.
class ConflictedOpenTest : public testing::LlFixture {
 protected:
  void SetUp() override {
    LlFixture::SetUp();
    auto main = repo_->resolve_ref("refs/heads/main");
    ASSERT_TRUE(main.has_value() && main->change.has_value());
    ASSERT_TRUE(
        repo_
            ->set_conflicts(*main->change, {{"README.md",
                                             {repo_->put_blob(kSide1), repo_->put_blob(kSide2)},
                                             {repo_->put_blob(kBase)}}})
            .has_value());
    ll_ = build();
    ASSERT_TRUE(ll_);
    root_ = ll_->root();
  }

  std::shared_ptr<TulvLL> ll_;
  InodeRef root_;
};

TEST_F(ConflictedOpenTest, OpenSizesTheFileByItsTextAndReadsIt) {
  auto chain = walk(*ll_, root_, {"acme", "site"});
  ASSERT_EQ(chain.size(), 2u);
  // Must come before README.md is looked up: the lookup then knows of the conflict and already
  // reports the size of the rendered text.
  auto edited = ll_->data()->edit_change("acme", "site", data::RevSelector::bookmark("main"));
  ASSERT_TRUE(edited.has_value()) << edited.error().to_string();
  chain.push_back(must(*ll_, chain.back().ref, "README.md"));
  const std::string merged = kMerged;
  EXPECT_EQ(chain.back().attr.size, merged.size());
  const auto blobs = calls("GetBlob");

  auto h = ll_->open(chain.back().ref, OpenFlags(OpenFlags::RDONLY));
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  auto record = ll_->table().get(chain.back().ref.ino());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->attr.size, merged.size());
  ASSERT_NE(record->backing.vcs_entry(), nullptr);
  EXPECT_NE(record->backing.vcs_entry()->conflict(), nullptr);

  std::string read;
  // Steps of 7 bytes do not line up with the lines, so pieces break inside markers. The loop ends
  // on the empty piece that a read at the end returns.
  for (std::uint64_t off = 0;; off += 7) {
    auto piece = ll_->read(*h, off, 7);
    ASSERT_TRUE(piece.has_value()) << piece.error().to_string();
    if (piece->empty()) break;
    read += text(*piece);
  }
  EXPECT_EQ(read, merged);
  auto attr = ll_->getattr(chain.back().ref.ino());
  ASSERT_TRUE(attr.has_value());
  EXPECT_EQ(attr->size, merged.size());
  // The sides came through "blobs" at lookup; the text is served from "conflicts" since.
  EXPECT_EQ(calls("GetBlob"), blobs);
  auto oid = stored_oid(*ll_, chain.back().ref.ino());
  ASSERT_TRUE(oid.has_value());
  // No single blob holds the rendered text, so the stored id is the default one and not the id of
  // a side.
  EXPECT_EQ(*oid, client::Oid());

  // Emptied, the file reads and sizes as its write-buffer entry, not as the markers.
  auto emptied = ll_->open(chain.back().ref, OpenFlags(OpenFlags::WRONLY | OpenFlags::TRUNC));
  ASSERT_TRUE(emptied.has_value()) << emptied.error().to_string();
  auto after = ll_->read(*emptied, 0, 4096);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->empty());
  auto emptied_attr = ll_->getattr(chain.back().ref.ino());
  ASSERT_TRUE(emptied_attr.has_value());
  EXPECT_EQ(emptied_attr->size, 0u);
  auto reopened = ll_->open(chain.back().ref, OpenFlags(OpenFlags::RDONLY));
  ASSERT_TRUE(reopened.has_value());
  // A read-only open of the emptied file must leave the size at 0; putting the rendered size back
  // would contradict the write buffer.
  EXPECT_EQ(ll_->table().get(chain.back().ref.ino())->attr.size, 0u);
}

// README.md is looked up as a plain file and marked conflicted afterwards, so its text is not
// rendered until open fetches sides and base. A test must therefore call ref() before
// conflict_readme().
class ConflictFailureTest : public OpenReadTest {
 protected:
  // Publishes a conflict at README.md after its lookup, as a change switch would.
  void conflict_readme(const std::vector<client::Oid>& adds,
                       const std::vector<client::Oid>& removes) {
    vcs::ConflictInfo info;
    info.set_path("README.md");
    for (const auto& a : adds) a.to_wire(info.add_adds());
    for (const auto& r : removes) r.to_wire(info.add_removes());
    ll_->data()->set_conflicts("acme", "site", {info});
  }
};

TEST_F(ConflictFailureTest, AFailedSideFetchIsAnErrorAndIsNotCached) {
  InodeRef readme = ref({"README.md"});
  conflict_readme({oid_of(repo_->put_blob(kSide1)), oid_of(repo_->put_blob(kSide2))},
                  {oid_of(repo_->put_blob(kBase))});
  const auto before = calls("GetBlob");
  // Fails a single call; the checks below do not depend on which of the three blobs it was for.
  server_->controls().fail_next("GetBlob", 1, grpc::StatusCode::NOT_FOUND, "blob went away");

  auto failed = ll_->open(readme, OpenFlags(OpenFlags::RDONLY));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<data::DataError>()) << failed.error().debug_string();
  EXPECT_NE(failed.error().to_string().find("get_blob"), std::string::npos)
      << failed.error().to_string();
  const auto after_failure = calls("GetBlob");
  EXPECT_GT(after_failure, before);

  // Nothing was cached: the next open reads the sides again (at least the failed one).
  auto opened = ll_->open(readme, OpenFlags(OpenFlags::RDONLY));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  const auto after_success = calls("GetBlob");
  EXPECT_GT(after_success, after_failure);
  auto again = ll_->open(readme, OpenFlags(OpenFlags::RDONLY));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(calls("GetBlob"), after_success);
  EXPECT_EQ(must_read(*again, 0, 4096), kMerged);
}

TEST_F(ConflictFailureTest, SidesAreReadAFewAtATimeAndPlacedByIndex) {
  InodeRef readme = ref({"README.md"});
  std::vector<std::string> sides;
  std::vector<std::string> bases;
  std::vector<client::Oid> adds;
  std::vector<client::Oid> removes;
  for (int i = 0; i < 5; ++i) {
    sides.push_back(fmt::format("a\nside {}\nc\n", i));
    adds.push_back(oid_of(repo_->put_blob(sides.back())));
    // A conflict has one base fewer than sides, so the last round adds a side alone: 5 sides and 4
    // bases, 9 blobs.
    if (i == 4) break;
    bases.push_back(fmt::format("a\nbase {}\nc\n", i));
    removes.push_back(oid_of(repo_->put_blob(bases.back())));
  }
  conflict_readme(adds, removes);
  const auto before = calls("GetBlob");
  server_->controls().park_next("GetBlob", 9);
  // Starts as an error, so a thread that never assigned it cannot pass for a success.
  std::expected<FileHandle, FsError> opened = std::unexpected(FsError::internal("not run"));
  std::thread opener([&] { opened = ll_->open(readme, OpenFlags(OpenFlags::RDONLY)); });
  // EXPECT and not ASSERT: returning here would destroy a joinable std::thread, which terminates
  // the process.
  EXPECT_TRUE(server_->controls().wait_parked("GetBlob", 4, std::chrono::seconds(20)));
  // Every reader is waiting on its call: no fifth read has started.
  EXPECT_EQ(calls("GetBlob"), before + 4);
  // The remaining reads go through unparked.
  server_->controls().clear_faults();
  opener.join();
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_EQ(calls("GetBlob"), before + 9);
  // Rendered from the inputs in index order, so a reader that placed the blobs in order of arrival
  // could give a different text.
  auto want = render_conflict_text(sides, bases);
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(must_read(*opened, 0, 1 << 20), *want);
}

TEST_F(ConflictFailureTest, MalformedConflictEntriesAreErrors) {
  const client::Oid side = oid_of(repo_->put_blob(kSide1));
  const client::Oid base = oid_of(repo_->put_blob(kBase));
  struct Case {
    const char* name;
    std::vector<client::Oid> adds;
    std::vector<client::Oid> removes;
  };
  // A valid entry has exactly one side more than bases. The first three cases have 0 and 0, 0 and
  // 1, 1 and 1; the last has fitting counts, 2 and 1, but one id names no blob to fetch.
  for (const Case& c : std::vector<Case>{{"no sides", {}, {}},
                                         {"no sides, one base", {}, {base}},
                                         {"as many bases as sides", {side}, {base}},
                                         {"missing blob", {side, client::Oid()}, {base}}}) {
    // Each case gets a fresh TulvLL, so no conflict or rendered text carries over. The pins go
    // before the instance whose inodes they hold.
    pinned_.clear();
    ll_.reset();
    ll_ = build();
    root_ = ll_->root();
    InodeRef readme = ref({"README.md"});
    conflict_readme(c.adds, c.removes);
    auto opened = ll_->open(readme, OpenFlags(OpenFlags::RDONLY));
    EXPECT_FALSE(opened.has_value()) << c.name;
    // getattr has to fail too, since the file's size is that of a text that cannot be rendered.
    auto attr = ll_->getattr(readme.ino());
    EXPECT_FALSE(attr.has_value()) << c.name;
  }
}

}  // namespace
}  // namespace tulv::inode
