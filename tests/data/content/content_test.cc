/*
 * Tests how tree listings, blobs and ignore files are read through the data object and its caches,
 * with a test server behind it. A test puts content on the server, reads it through the data
 * object, then counts the server calls to tell a cache hit from a fetch. Removing the repository
 * state shows which reads can do without it. Calls that are to fail or be parked are set up before
 * the read they affect. Name filtering and range cutting are tested directly on their functions.
 */
#include <fmt/format.h>

#include <chrono>
#include <future>

#include "../cache/temp_dir.h"
#include "../state/data_fixture.h"
#include "data/blob_range.h"
#include "data/tree_listing_convert.h"
#include "util/log_capture.h"

namespace tulv::data::testing {
namespace {

using namespace std::chrono_literals;

class ContentTest : public DataFixture {
 protected:
  // The root holds one entry of each sort the listing test looks for: a regular file, a symlink,
  // an executable and, through "src/main.cc", a directory.
  std::map<std::string, test_server::SeedFile> seed() const override {
    return {{"README.md", {"hello\n"}},
            {"link", {"README.md", test_server::kModeSymlink}},
            {"run.sh", {"#!/bin/sh\n", test_server::kModeExecutable}},
            {"src/main.cc", {"int main() {}\n"}}};
  }

  // Returns a reference into the listing, so the listing has to outlive it. A missing name records
  // a failure and yields an empty static entry, which lets the caller go on without a null check.
  const TreeListingEntry& find(const TreeListing& listing, std::string_view name) {
    for (const auto& e : listing) {
      if (e.name == name) return e;
    }
    ADD_FAILURE() << "no entry " << name;
    static const TreeListingEntry kNone;
    return kNone;
  }
};

TEST_F(ContentTest, ListingsAreFetchedOnceAndHandedOutAsCopies) {
  load();
  auto first = data_->list_tree("acme", "site", main_tree());
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  ASSERT_EQ(first->size(), 4u);

  struct Case {
    const char* name;
    TreeEntryKind kind;
    TreeFileType type;
    // The octal digits of the mode read as a decimal number: a regular file is 100644, not octal
    // 0100644.
    std::uint32_t mode;
  };
  const Case cases[] = {
      {"README.md", TreeEntryKind::Blob, TreeFileType::Regular, 100644},
      {"link", TreeEntryKind::Blob, TreeFileType::Symlink, 120000},
      {"run.sh", TreeEntryKind::Blob, TreeFileType::Regular, 100755},
      {"src", TreeEntryKind::Tree, TreeFileType::Directory, 40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TreeListingEntry& e = find(*first, c.name);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.file_type, c.type);
    EXPECT_EQ(e.mode, c.mode);
  }
  EXPECT_EQ(find(*first, "README.md").size, 6u);

  (*first)[0].name = "changed";
  auto second = data_->list_tree("acme", "site", main_tree());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE((*second)[0].name, "changed");
  EXPECT_EQ(calls("ListTree"), 1u);
  // The first call missed and the second hit, although the first caller had renamed an entry in
  // its own listing in between.
  EXPECT_EQ(data_->tree_misses(), 1u);
  EXPECT_EQ(data_->tree_hits(), 1u);

  // A cached listing needs no repository state.
  data_->remove_repo_state("acme", "site");
  EXPECT_TRUE(data_->list_tree("acme", "site", main_tree()).has_value());
  auto src = find(*second, "src");
  // The "src" tree has not been listed yet, so this is a miss, and a miss does need the repository
  // state removed above.
  auto missing = data_->list_tree("acme", "site", src.oid);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(
      missing.error().to_string().starts_with("internal tulv bug: repo state not initialized"));
}

// Nothing is loaded first and the listing still succeeds, with no request, no log event and no
// change to the hit and miss counters.
TEST_F(ContentTest, TheEmptyTreeCostsNothing) {
  log::CaptureSink sink;
  auto listing = data_->list_tree("acme", "site", empty_tree_oid());
  ASSERT_TRUE(listing.has_value());
  EXPECT_TRUE(listing->empty());
  EXPECT_EQ(calls("ListTree"), 0u);
  EXPECT_EQ(data_->tree_hits() + data_->tree_misses(), 0u);
  EXPECT_TRUE(sink.events().empty());
}

TEST_F(ContentTest, EntriesThatAreNotPathComponentsAreDropped) {
  auto entry = [](std::string name) {
    client::TreeListingEntry e;
    e.name = std::move(name);
    return e;
  };
  log::CaptureSink sink(log::Level::Warn);
  std::vector<client::TreeListingEntry> fetched;
  // The explicit length of 5 keeps the NUL and the "x" after it; built from the literal alone, the
  // string would end at "nul", an acceptable name.
  const std::string names[] = {"ok",      "",   ".", "..", "a/b", std::string("nul\0x", 5),
                               ".hidden", "..."};
  for (const std::string& name : names) {
    fetched.push_back(entry(name));
  }
  const TreeListing listing = to_tree_listing(std::move(fetched), main_tree());
  std::vector<std::string> kept;
  for (const auto& e : listing) kept.push_back(e.name);
  EXPECT_EQ(kept, (std::vector<std::string>{"ok", ".hidden", "..."}));
  // The five are the empty name, ".", "..", "a/b" and the name with a NUL. A leading dot is no
  // reason to drop an entry, nor are three dots.
  EXPECT_EQ(sink.with_message("dropping tree entry whose name is not a path component").size(), 5u);
}

TEST(BlobRange, CutsTheRequestedWindow) {
  const std::string content = "0123456789";
  struct Case {
    std::uint64_t offset;
    // Zero means up to the end of the content, so offset 3 with length 0 gives "3456789".
    std::uint64_t length;
    std::string expected;
  };
  // Windows are clipped to the ten bytes, and an offset at or past the end gives an empty string.
  // The two UINT64_MAX rows guard against computing the end as offset plus length: 4 + UINT64_MAX
  // wraps to 3, and UINT64_MAX + 2 wraps to 1.
  const Case cases[] = {
      {0, 0, "0123456789"},
      {3, 0, "3456789"},
      {2, 3, "234"},
      {8, 5, "89"},
      {10, 1, ""},
      {11, 0, ""},
      {4, UINT64_MAX, "456789"},
      {UINT64_MAX, 2, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cut_range(content, c.offset, c.length), c.expected)
        << "offset " << c.offset << " length " << c.length;
  }
  EXPECT_EQ(cut_range("", 0, 0), "");
}

TEST_F(ContentTest, A20MiBFileReadIn4MiBPiecesIsFetchedOnce) {
  load();
  std::string content(20 * kMiB, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i * 131 + (i >> 12));
  const client::Oid blob = to_oid(repo_->put_blob(content));

  // The first read lands in the middle; the rest come from the cached copy.
  const std::uint64_t piece = 4 * kMiB;
  auto middle = data_->read_blob_range("acme", "site", blob, 8 * kMiB, piece);
  ASSERT_TRUE(middle.has_value()) << middle.error().to_string();
  EXPECT_EQ(*middle, content.substr(8 * kMiB, piece));
  std::string joined;
  // Five pieces, among them the one at 8 MiB that was read already.
  for (std::uint64_t offset = 0; offset < content.size(); offset += piece) {
    auto got = data_->read_blob_range("acme", "site", blob, offset, piece);
    ASSERT_TRUE(got.has_value());
    joined += *got;
  }
  EXPECT_EQ(joined, content);
  EXPECT_EQ(calls("GetBlob"), 1u);
  const auto* request = controls().calls("GetBlob")[0].request<vcs::GetBlobRequest>();
  ASSERT_NE(request, nullptr);
  // The read began at 8 MiB, yet the request has offset 0 and length 0, which asks for the whole
  // blob. That is why the other pieces need no further call.
  EXPECT_EQ(request->range().offset(), 0u);
  EXPECT_EQ(request->range().length(), 0u);
}

// The content of a file of `size` bytes that no other test file shares.
std::string large_content(std::size_t size, unsigned seed) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>(i * 131 + (i >> 12) + seed);
  }
  return content;
}

// Builds a separate data object with small, explicit cache sizes, so that a 64 MiB blob is too
// large for memory and the disk limit decides whether it is kept. Server, repository and clock are
// those of the base fixture.
class LargeBlobTest : public ContentTest {
 protected:
  // "blobs" gets 16 MiB of memory (the bundle's 20 MiB less the "trees" fifth) and a disk tier.
  std::shared_ptr<TulvData> make_data_with_disk(std::uint64_t disk_bytes) {
    CoreOptions options = CoreOptions::defaults();
    options.memory_cache.value = MemoryCacheConfig::Explicit{20 * kMiB};
    options.disk_cache.value = DiskCacheConfig::Enabled{dir_.path(), disk_bytes};
    auto data = TulvData::create(options, TulvDataEnv{.clock = clock_});
    EXPECT_TRUE(data.has_value()) << data.error().to_string();
    // A fatal assertion cannot be used in a function that returns a value, so failure comes back
    // as null and each caller has to check the pointer before using it.
    if (!data) return nullptr;
    (*data)->add_org_sync("acme", service_, std::nullopt, {});
    // Blob misses need the repository state, so it is set up before the object is handed out.
    EXPECT_TRUE(
        (*data)->ensure_repo_state("acme", "site", RevSelector::bookmark("main")).has_value());
    return *data;
  }

  static constexpr std::uint64_t kPiece = 4 * kMiB;
  // As a fixture member it outlives the test body, so the entry files stay in place while the body
  // reads them.
  TempDir dir_;
};

TEST_F(LargeBlobTest, A64MiBFileReadColdInPiecesIsFetchedOnceAndReadFromDiskOnce) {
  auto data = make_data_with_disk(256 * kMiB);
  ASSERT_TRUE(data);
  ASSERT_EQ(data->blobs()->memory_capacity(), 16 * kMiB);
  // A marker in memory: if storing the large blob emptied the memory tier, the entry count checked
  // below would no longer be 1.
  data->blobs()->insert(to_oid(repo_->put_blob("small")), std::make_shared<const std::string>("s"));
  const std::string content = large_content(64 * kMiB, 1);
  const client::Oid blob = to_oid(repo_->put_blob(content));
  const std::uint64_t fetches = calls("GetBlob");

  // Callers that want bytes: the first piece fetches the blob, which goes to the disk tier
  // without emptying memory; every later piece reads its own bytes from the entry file.
  std::string joined;
  for (std::uint64_t offset = 0; offset < content.size(); offset += kPiece) {
    auto got = data->read_blob_range("acme", "site", blob, offset, kPiece);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    joined += *got;
  }
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 64 MiB strings.
  EXPECT_TRUE(joined == content);
  EXPECT_EQ(calls("GetBlob"), fetches + 1);
  EXPECT_EQ(data->blobs()->memory_entries(), 1u);
  // Upper bound for the pieces: one reading of the whole entry file. The lower bound is 64 - 4 =
  // 60 MiB, because the first piece is served by the fetch and the other fifteen come from disk.
  const std::uint64_t entry_file = content.size() + DiskStore::kHeaderSize + 20;
  EXPECT_LE(data->blobs()->disk_bytes_read(), entry_file);
  EXPECT_GE(data->blobs()->disk_bytes_read(), content.size() - kPiece);

  // The prefetcher meeting the blob only asks whether it is there.
  const std::uint64_t before = data->blobs()->disk_bytes_read();
  auto prefetched = data->prefetch_blob("acme", "site", blob);
  ASSERT_TRUE(prefetched.has_value());
  EXPECT_FALSE(prefetched->fetched);
  EXPECT_EQ(data->blobs()->disk_bytes_read(), before);

  // A reader holding the shared buffer across its pieces reads the entry file once, whole.
  auto held = data->read_blob("acme", "site", blob);
  ASSERT_TRUE(held.has_value()) << held.error().to_string();
  for (std::uint64_t offset = 0; offset < content.size(); offset += kPiece) {
    ASSERT_TRUE(window_of(**held, offset, kPiece) ==
                std::string_view(content).substr(offset, kPiece));
  }
  // One whole read of 64 MiB since the count taken before the prefetch; cutting the sixteen
  // windows from the held buffer adds nothing.
  EXPECT_EQ(data->blobs()->disk_bytes_read() - before, content.size());
  EXPECT_EQ(calls("GetBlob"), fetches + 1);
}

TEST_F(LargeBlobTest, ABlobLargerThanTheDiskTierIsFetchedOnceForAReaderHoldingIt) {
  auto data = make_data_with_disk(40 * kMiB);  // "blobs" gets 32 MiB of it
  ASSERT_TRUE(data);
  const std::string content = large_content(64 * kMiB, 2);
  const client::Oid blob = to_oid(repo_->put_blob(content));
  const std::uint64_t fetches = calls("GetBlob");

  // At 64 MiB the blob fits neither the 16 MiB of memory nor the 32 MiB of disk, so this pointer
  // is what keeps the content available for the windows below.
  auto held = data->read_blob("acme", "site", blob);
  ASSERT_TRUE(held.has_value()) << held.error().to_string();
  std::string joined;
  for (std::uint64_t offset = 0; offset < content.size(); offset += kPiece) {
    joined += window_of(**held, offset, kPiece);
  }
  EXPECT_TRUE(joined == content);
  EXPECT_EQ(calls("GetBlob"), fetches + 1);
  EXPECT_EQ(data->blobs()->disk_entries(), 0u);
}

TEST_F(ContentTest, ConcurrentMissesOfOneBlobJoinOneFetch) {
  load();
  struct Case {
    const char* name;
    bool second_is_prefetch;
  };
  for (const Case c : {Case{"two readers", false}, Case{"a reader and the prefetcher", true}}) {
    SCOPED_TRACE(c.name);
    // The case name is part of the content, which gives each case its own blob; with a shared one
    // the second case would find it cached.
    const client::Oid blob = to_oid(repo_->put_blob(std::string("shared by ") + c.name));
    controls().clear_calls();
    // Two calls are set to park although one is expected, so that a wrongly made second fetch
    // would be held and noticed too.
    controls().park_next("GetBlob", 2);
    auto first =
        std::async(std::launch::async, [&] { return data_->read_blob("acme", "site", blob); });
    // The second caller must start only once the first one's fetch is under way, otherwise there
    // might be nothing to join.
    ASSERT_TRUE(controls().wait_parked("GetBlob", 1, 10s));
    // Both kinds of second caller return the same type. A prefetch reports only what it filled, so
    // it gives an empty string, which is not compared.
    auto second = std::async(std::launch::async, [&]() -> std::expected<std::string, DataError> {
      if (!c.second_is_prefetch) return data_->read_blob_range("acme", "site", blob, 0, 0);
      auto filled = data_->prefetch_blob("acme", "site", blob);
      if (!filled) return std::unexpected(filled.error());
      EXPECT_FALSE(filled->fetched);  // the reader's fetch brought it in, not this one
      return std::string();
    });
    // A second fetch would be parked too; the joined caller makes none.
    EXPECT_FALSE(controls().wait_parked("GetBlob", 2, 300ms));
    // Has to come before the two gets, since both callers are waiting for the parked fetch.
    controls().release("GetBlob");
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a.has_value()) << a.error().to_string();
    ASSERT_TRUE(b.has_value()) << b.error().to_string();
    EXPECT_EQ(**a, std::string("shared by ") + c.name);
    if (!c.second_is_prefetch) {
      EXPECT_EQ(*b, **a);
    }
    EXPECT_EQ(calls("GetBlob"), 1u);
    // One of the two parks was never used; the faults are cleared so that it does not carry over
    // into the next case.
    controls().clear_faults();
  }
}

TEST_F(ContentTest, BlobHitsReportTheWholeLengthAndNeedNoState) {
  load();
  const client::Oid blob = to_oid(repo_->put_blob("0123456789"));
  // Asks for one byte but brings the whole blob into the cache, which is what the read at offset 7
  // relies on.
  ASSERT_TRUE(data_->read_blob_range("acme", "site", blob, 0, 1).has_value());
  data_->remove_repo_state("acme", "site");

  log::CaptureSink sink;
  auto tail = data_->read_blob_range("acme", "site", blob, 7, 0);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(*tail, "789");
  auto hits = sink.with_message("blob cache hit");
  ASSERT_EQ(hits.size(), 1u);
  // The length of the whole blob, not of the three bytes returned.
  EXPECT_EQ(hits[0].field_text("blob_len"), "10");
  EXPECT_EQ(hits[0].spans.front(), "TulvData::read_blob");

  // A miss needs the state.
  const client::Oid other = to_oid(repo_->put_blob("other"));
  auto missing = data_->read_blob_range("acme", "site", other, 0, 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(
      missing.error().to_string().starts_with("internal tulv bug: repo state not initialized"));
  // Still the one call from the first read: the miss without state failed before any request went
  // out.
  EXPECT_EQ(calls("GetBlob"), 1u);
}

TEST_F(ContentTest, EmptyBlobsAreCachedToo) {
  load();
  const client::Oid blob = to_oid(repo_->put_blob(""));
  // If an empty blob were taken for a missing one, each of the three rounds would fetch it again.
  for (int i = 0; i < 3; ++i) {
    auto got = data_->read_blob_range("acme", "site", blob, 0, 0);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty());
  }
  EXPECT_EQ(calls("GetBlob"), 1u);
}

TEST_F(ContentTest, FailedBlobFetchesNameTheBlobAndCacheNothing) {
  load();
  const client::Oid blob = to_oid(repo_->put_blob("abc"));
  // Fails one call only, so the read further down succeeds with nothing to reset.
  controls().fail_next("GetBlob", 1, grpc::StatusCode::PERMISSION_DENIED, "no");
  auto failed = data_->read_blob_range("acme", "site", blob, 0, 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().to_string().starts_with(
      fmt::format("get_blob on {} in acme/site: ", blob.to_hex())))
      << failed.error().to_string();
  EXPECT_EQ(*data_->read_blob_range("acme", "site", blob, 1, 0), "bc");
  // One call for the failure and one for the read after it: the denied call was not retried, and
  // its error was not cached.
  EXPECT_EQ(calls("GetBlob"), 2u);
}

TEST_F(ContentTest, PrefetchBlobFillsOnlyOnAMiss) {
  load();
  const client::Oid blob = to_oid(repo_->put_blob("twelve bytes"));
  auto first = data_->prefetch_blob("acme", "site", blob);
  ASSERT_TRUE(first.has_value());
  // "twelve bytes" is 12 characters long, and the fill reports that count.
  EXPECT_EQ(*first, (PrefetchFill{.fetched = true, .bytes = 12}));
  auto second = data_->prefetch_blob("acme", "site", blob);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->fetched);
  EXPECT_EQ(*data_->read_blob_range("acme", "site", blob, 0, 6), "twelve");
  EXPECT_EQ(calls("GetBlob"), 1u);
}

class PagedTreeTest : public DataFixture {
 protected:
  std::map<std::string, test_server::SeedFile> seed() const override {
    std::map<std::string, test_server::SeedFile> files;
    // Three-digit names make the order by name the same as the order by number, so entry i of the
    // joined listing must be "f" followed by i.
    for (int i = 0; i < 250; ++i) files[fmt::format("f{:03}", i)] = {fmt::format("{}\n", i)};
    return files;
  }
};

TEST_F(PagedTreeTest, PagesJoinInOrderAndAFailedPageCachesNothing) {
  load();
  // A delay of zero just uses up the first two calls, so the failure falls on the third and last
  // page, after two good ones.
  controls().delay_next("ListTree", 2, 0ms);
  controls().fail_next("ListTree", 1, grpc::StatusCode::PERMISSION_DENIED, "no");
  auto failed = data_->list_tree("acme", "site", main_tree());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().to_string().starts_with(
      fmt::format("list_tree on {} in acme/site: ", main_tree().to_hex())))
      << failed.error().to_string();
  EXPECT_EQ(calls("ListTree"), 3u);

  auto listing = data_->list_tree("acme", "site", main_tree());
  ASSERT_TRUE(listing.has_value()) << listing.error().to_string();
  ASSERT_EQ(listing->size(), 250u);
  for (int i = 0; i < 250; ++i) EXPECT_EQ((*listing)[i].name, fmt::format("f{:03}", i));
  // Three more calls: the two pages that arrived before the failure were not kept, and the whole
  // listing was fetched again.
  EXPECT_EQ(calls("ListTree"), 6u);
  EXPECT_EQ(data_->tree_misses(), 2u);
}

}  // namespace
}  // namespace tulv::data::testing

namespace tulv::data::testing {
namespace {

class IgnoreProbeTest : public DataFixture {
 protected:
  // The file in "sub" takes "keep.log" back out of the root's "*.log". It ends in CR LF, so its
  // pattern matches only if the CR is not read as part of the name.
  std::map<std::string, test_server::SeedFile> seed() const override {
    return {{".gitignore", {"*.log\n"}},
            {"sub/.tulvignore", {"!keep.log\r\n"}},
            {"sub/keep.log", {"k"}},
            {"a.log", {"a"}}};
  }
};

TEST_F(IgnoreProbeTest, ProbedIgnoreFilesDecideNearestFirst) {
  load();
  // Before any probe nothing is ignored, not even what the global rules name.
  EXPECT_FALSE(data_->is_ignored("acme", "site", "a.log", false));
  EXPECT_FALSE(data_->is_ignored("acme", "site", ".DS_Store", false));

  auto root = data_->list_tree("acme", "site", main_tree());
  ASSERT_TRUE(root.has_value());
  // A probe takes a directory's path and its listing. Root and "sub" are probed separately, and
  // the rules apply only after that.
  data_->probe_ignore_files("acme", "site", "", *root);
  client::Oid sub_tree;
  for (const auto& e : *root) {
    if (e.name == "sub") sub_tree = e.oid;
  }
  auto sub = data_->list_tree("acme", "site", sub_tree);
  ASSERT_TRUE(sub.has_value());
  data_->probe_ignore_files("acme", "site", "sub", *sub);

  EXPECT_TRUE(data_->is_ignored("acme", "site", "a.log", false));
  // The nearer file wins: "!keep.log" in "sub" overrides "*.log" in the root. For "sub/other.log"
  // the nearer file has no rule, so the root's pattern decides.
  EXPECT_FALSE(data_->is_ignored("acme", "site", "sub/keep.log", false));
  EXPECT_TRUE(data_->is_ignored("acme", "site", "sub/other.log", false));
  // No seeded file names this one; the global rules do, and they take effect only after a probe.
  EXPECT_TRUE(data_->is_ignored("acme", "site", ".DS_Store", false));
  EXPECT_FALSE(data_->is_ignored("acme", "site", "README", false));

  // Cleared: the next probe starts afresh, and until then nothing is ignored.
  data_->clear_ignore_tracker("acme", "site");
  EXPECT_FALSE(data_->is_ignored("acme", "site", "a.log", false));
}

TEST_F(IgnoreProbeTest, OnlyTheFirstEntryOfAnIgnoreFileNameCounts) {
  load();
  auto root = data_->list_tree("acme", "site", main_tree());
  ASSERT_TRUE(root.has_value());
  TreeListingEntry file;
  // Takes the real entry, so its object id leads to a blob with the "*.log" rule.
  for (const auto& e : *root) {
    if (e.name == ".gitignore") file = e;
  }
  ASSERT_EQ(file.name, ".gitignore");
  // A directory of that name comes first: the directory has no ignore file, even though a
  // later entry of the same name is a readable blob.
  TreeListingEntry dir = file;
  dir.kind = TreeEntryKind::Tree;
  data_->probe_ignore_files("acme", "site", "", TreeListing{dir, file});
  // Had the probe gone on to the second entry, "*.log" would be in force and "a.log" ignored.
  EXPECT_FALSE(data_->is_ignored("acme", "site", "a.log", false));
}

}  // namespace
}  // namespace tulv::data::testing
