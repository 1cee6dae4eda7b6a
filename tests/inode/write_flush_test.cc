/*
 * Drives the inode layer's write path end to end against a test server: a test creates or changes
 * a file, flushes it, then compares the operation the server received with what the inode table,
 * the directory listings and later reads show. Content goes in through the low-level object or
 * straight through its write-ahead log, and leaves through an explicit flush or the background
 * sweeper. The tests share one file system object, its root reference and a list of pinned
 * references, which are replaced together when a test needs other options or hooks. The later
 * tests force orderings such as a flush overtaken by another, a reset between write and flush, or
 * a directory whose parent was evicted.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

#include "inode/tulv_ll.h"
#include "inode/wal_link.h"
#include "ll_fixture.h"

namespace tulv::inode {
namespace {

using testing::bytes;

class WriteFlushTest : public testing::LlFixture {
 protected:
  // A fatal failure inside start() also counts as one of SetUp, and gtest then skips the test
  // body, so tests may use ll_ and root_ without checking them.
  void SetUp() override {
    LlFixture::SetUp();
    start(options());
  }

  // Replaces the whole instance. The references go before ll_ is assigned, so none of them points
  // into the old instance's table while the new one takes its place.
  void start(data::CoreOptions o) {
    pinned_.clear();
    root_ = InodeRef();
    ll_ = build(std::move(o));
    ASSERT_TRUE(ll_);
    root_ = ll_->root();
  }

  // Builds the file system again with `env`, dropping every reference to the old one first.
  void restart(TulvLL::Env env) {
    pinned_.clear();
    root_ = InodeRef();
    // An ASSERT here leaves this helper but not the test that called it, which is why callers
    // check HasFatalFailure() straight afterwards.
    auto built = TulvLL::new_with_runtime_options(options(), {}, std::move(env));
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    ll_ = std::move(*built);
    root_ = ll_->root();
  }

  // An environment in which the flush of `overtaken`, between its snapshot and its tree ids,
  // is overtaken by a whole flush of a new "second.txt" in the repository's root.
  TulvLL::Env overtaking(const Ino& overtaken, std::optional<CreateReply>& second) {
    // The hook keeps references to both arguments, so they must outlive the flushes it watches.
    // Callers pass 0 for the inode at first and set it once the file exists; until then no flush
    // matches.
    TulvLL::Env env;
    env.clock = clock_;
    env.before_tree_ids = [&, this](Ino ino) {
      // The nested flush below reaches this hook too, with the inode of second.txt, and leaves
      // here. Testing `second` as well keeps the overtaking to one time if the hook runs again for
      // the same file.
      if (ino != overtaken || second) return;
      second = create("second.txt");
      ASSERT_TRUE(ll_->write(second->entry.ino(), 0, bytes("2\n")).has_value());
      auto flushed = ll_->flush_file(second->entry.ino());
      ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
    };
    return env;
  }

  // Creates `name` in acme/site's root and keeps both references.
  CreateReply create(std::string_view name, std::uint32_t mode = 0644) {
    const Ino site = ref({}).ino();
    // A function that returns a value cannot use ASSERT, so a failed create is recorded as a
    // non-fatal failure and an empty reply goes back. The error is streamed only when the check
    // fails, so it is not touched on success.
    auto made = ll_->create(site, name, mode);
    EXPECT_TRUE(made.has_value()) << name << ": " << made.error().to_string();
    return made ? std::move(*made) : CreateReply{};
  }

  std::string read_all(const FileHandle& h) {
    // One read of at most 1 MiB from offset 0; a longer file would come back cut short.
    auto got = ll_->read(h, 0, 1 << 20);
    EXPECT_TRUE(got.has_value()) << got.error().to_string();
    return got ? std::string(got->begin(), got->end()) : std::string();
  }

  // acme/site/<names...>, its directories pinned as the path layer pins them.
  InodeRef ref(const std::vector<std::string>& names) {
    // The references of the path are appended to pinned_ in order, the last name's at the end. For
    // {"src", "main.cc"} on an empty list, index 2 is src, after acme and site. Tests rely on this
    // order to pick out a directory or drop the last file.
    return site_ref(*ll_, root_, names, pinned_);
  }

  // The id the service's listing of the directory now gives `name`; none when it lists none.
  std::optional<client::Oid> listed_oid(Ino dir, std::string_view name) {
    // Starts from the tree id in the directory's own inode record, so the answer shows whether
    // that record was moved to the tree the flush produced. A missing record, a directory without
    // a tree and a failed listing give none, which compares unequal to any real id.
    auto record = ll_->table().get(dir);
    if (!record || !record->backing.vcs_entry() || !record->backing.vcs_entry()->tree()) {
      return std::nullopt;
    }
    auto listing = ll_->data()->list_tree("acme", "site", record->backing.vcs_entry()->tree()->oid);
    if (!listing) return std::nullopt;
    for (const auto& e : *listing) {
      if (e.name == name) return e.oid;
    }
    return std::nullopt;
  }

  const vcs::ApplyOpsRequest* last_ops() {
    // At least one ApplyOps call must have been recorded, since back() on an empty list is
    // undefined. Fetch the request again after another flush: the earlier pointer belongs to the
    // earlier call.
    return server_->controls().calls("ApplyOps").back().request<vcs::ApplyOpsRequest>();
  }

  // Holding a reference keeps an inode's record in the table, so a test that wants an eviction
  // must drop the entry here as well as its own.
  std::vector<InodeRef> pinned_;
  std::shared_ptr<TulvLL> ll_;
  InodeRef root_;
};

// Each round replaces the whole content and expects one modify operation. The id computed here,
// the id in the server's listing and Git's known id for the content must all agree.
TEST_F(WriteFlushTest, FlushOfAServiceFileModifiesItUnderGitsBlobIdAndForksOnce) {
  InodeRef main_cc = ref({"src", "main.cc"});
  const Ino src = pinned_[2].ino();
  struct Case {
    std::string content;
    std::string git_id;
  };
  // The empty content is a case of its own: the write adds no bytes, so the truncation alone has
  // to make the entry dirty and cause an upload.
  const Case kCases[] = {{"", "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"},
                         {"hello\n", "ce013625030ba8dba906f756967f9e9ca394464a"}};
  for (const Case& c : kCases) {
    ASSERT_TRUE(ll_->file_wal()->truncate(main_cc.ino(), 0).has_value());
    ASSERT_TRUE(ll_->file_wal()->write(main_cc.ino(), 0, bytes(c.content)).has_value());
    // Counted after the writes and just before the flush, so the comparison below shows that this
    // flush sent exactly one request.
    const auto ops = calls("ApplyOps");
    auto flushed = ll_->flush_file(main_cc.ino());
    ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
    ASSERT_EQ(calls("ApplyOps"), ops + 1) << c.git_id;
    const auto* request = last_ops();
    ASSERT_NE(request, nullptr);
    ASSERT_EQ(request->ops_size(), 1);
    ASSERT_TRUE(request->ops(0).has_modify_file());
    EXPECT_EQ(request->ops(0).modify_file().path(), "src/main.cc");

    auto backing = ll_->table().get(main_cc.ino())->backing;
    ASSERT_TRUE(backing.vcs_entry() && backing.vcs_entry()->blob());
    EXPECT_EQ(backing.vcs_entry()->blob()->oid.to_hex(), c.git_id);
    EXPECT_EQ(listed_oid(src, "main.cc"), backing.vcs_entry()->blob()->oid) << c.git_id;
    EXPECT_FALSE(ll_->file_wal()->entry_state(main_cc.ino())->dirty);
  }
  // Two flushes went out but one change was created: the second flush reuses the fork made for the
  // first.
  EXPECT_EQ(calls("CreateChange"), 1u);
  // A clean entry sends nothing.
  const auto ops = calls("ApplyOps");
  ASSERT_TRUE(ll_->flush_file(main_cc.ino()).has_value());
  EXPECT_EQ(calls("ApplyOps"), ops);
}

// Five bytes at offset 10 give a size of 10 + 5 = 15, while the returned count stays 5 because the
// filled gap is not part of what the caller wrote.
TEST_F(WriteFlushTest, WriteBeyondTheEndFillsWithZeros) {
  CreateReply made = create("gap.bin");
  auto count = ll_->write(made.entry.ino(), 10, bytes("12345"));
  ASSERT_TRUE(count.has_value()) << count.error().to_string();
  EXPECT_EQ(*count, 5u);
  auto attr = ll_->getattr(made.entry.ino());
  ASSERT_TRUE(attr.has_value());
  EXPECT_EQ(attr->size, 15u);
  // The zeros come from the count constructor, since a literal beginning with a NUL would convert
  // to an empty string.
  EXPECT_EQ(read_all(made.handle), std::string(10, '\0') + "12345");
}

TEST_F(WriteFlushTest, IgnoredFileStaysLocalAndSendsNothing) {
  const auto ops = calls("ApplyOps");
  const auto forks = calls("CreateChange");
  CreateReply made = create("notes.log");
  // The helper returns an empty reply when creation fails, so this stops the test before it works
  // on inode 0.
  ASSERT_TRUE(made.attr.ino != 0);
  auto count = ll_->write(made.entry.ino(), 0, bytes("kept here\n"));
  ASSERT_TRUE(count.has_value()) << count.error().to_string();
  // No state at all, rather than a clean one: the write bypassed the write-ahead log. The flush
  // that follows must still succeed, having nothing to send.
  EXPECT_FALSE(ll_->file_wal()->entry_state(made.entry.ino()));
  ASSERT_TRUE(ll_->flush_file(made.entry.ino()).has_value());
  EXPECT_EQ(calls("ApplyOps"), ops);
  EXPECT_EQ(calls("CreateChange"), forks);
  EXPECT_EQ(read_all(made.handle), "kept here\n");

  // Found again by name, still a node of the ephemeral store.
  auto again = ll_->lookup(ref({}), "notes.log");
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(again->ref.ino(), made.entry.ino());
  EXPECT_TRUE(ll_->table().get(made.entry.ino())->backing.ephemeral());
}

TEST_F(WriteFlushTest, NewFileIsCreatedWithItsModeThenModified) {
  struct Case {
    std::string name;
    std::uint32_t mode;
    std::uint16_t perm;
    // The octal digits of Git's mode written as a decimal number, as the request carries them. The
    // literals in the table therefore have no leading zero, unlike the two permission columns
    // before them.
    std::uint32_t git_mode;
  };
  // Permissions collapse to two forms. 0666 has no execute bit and becomes 0644 and 100644; 0100
  // has the owner's execute bit and becomes 0755 and 100755.
  const Case kCases[] = {{"plain.txt", 0666, 0644, 100644}, {"tool.sh", 0100, 0755, 100755}};
  for (const Case& c : kCases) {
    CreateReply made = create(c.name, c.mode);
    const Ino ino = made.entry.ino();
    EXPECT_EQ(made.attr.perm, c.perm) << c.name;
    ASSERT_TRUE(ll_->write(ino, 0, bytes("one\n")).has_value());
    ASSERT_TRUE(ll_->flush_file(ino).has_value()) << c.name;
    const auto* request = last_ops();
    ASSERT_NE(request, nullptr);
    ASSERT_EQ(request->ops_size(), 1);
    ASSERT_TRUE(request->ops(0).has_create_file()) << c.name;
    EXPECT_EQ(request->ops(0).create_file().path(), c.name);
    EXPECT_EQ(request->ops(0).create_file().mode(), c.git_mode);

    // The placeholder is gone; the service's listing names the file under its local blob id.
    EXPECT_EQ(ll_->ephemeral().lookup_path("acme", "site", c.name), nullptr) << c.name;
    auto backing = ll_->table().get(ino)->backing;
    ASSERT_TRUE(backing.vcs_entry() && backing.vcs_entry()->blob()) << c.name;
    EXPECT_EQ(listed_oid(ref({}).ino(), c.name), backing.vcs_entry()->blob()->oid);

    // Offset 4 is the end of "one\n", so this appends. The modify operation must nevertheless
    // carry all eight bytes, not just the four new ones.
    ASSERT_TRUE(ll_->write(ino, 4, bytes("two\n")).has_value());
    ASSERT_TRUE(ll_->flush_file(ino).has_value()) << c.name;
    request = last_ops();
    ASSERT_TRUE(request->ops(0).has_modify_file()) << c.name;
    EXPECT_EQ(request->ops(0).modify_file().data(), "one\ntwo\n");
  }
  // Four flushes, two for each file, share a single fork.
  EXPECT_EQ(calls("CreateChange"), 1u);

  auto dir = ll_->opendir(ref({}));
  ASSERT_TRUE(dir.has_value()) << dir.error().to_string();
  std::set<std::string> names;
  for (const auto& e : ll_->readdir(*dir)) names.insert(e.name);
  EXPECT_TRUE(names.contains("plain.txt"));
  EXPECT_TRUE(names.contains("tool.sh"));
}

TEST_F(WriteFlushTest, CreateRefusals) {
  const Ino org = walk(*ll_, root_, {"acme"})[0].ref.ino();
  // Neither the mount root nor an organisation's directory lies inside a repository, so there is
  // nowhere to store a file.
  for (Ino parent : {kRootIno, org}) {
    auto made = ll_->create(parent, "x.txt", 0644);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().to_string(),
              fmt::format("inode {} is outside any repo interior", parent));
  }

  data::CoreOptions o = options();
  // From here site is configured with the flag that makes it read-only, as the refusals below
  // show. Inode numbers are looked up again because start() replaced the instance.
  o.orgs[0].repos = {data::RepoSpec{"site", std::nullopt, true}};
  start(std::move(o));
  const Ino site = ref({}).ino();
  auto tracked = ll_->create(site, "x.txt", 0644);
  ASSERT_FALSE(tracked.has_value());
  EXPECT_EQ(tracked.error().to_string(), "repo is read-only");
  // The refused create returned no inode, so the number is derived from parent and name. Finding
  // no entry shows that the refusal came before anything was logged for a later upload.
  EXPECT_FALSE(ll_->file_wal()->entry_state(ll_->child_ino(site, "x.txt")));
  // A file under an ignore rule is accepted even here, because it stays local and never needs the
  // repository to take a write.
  auto ignored = ll_->create(site, "x.log", 0644);
  ASSERT_TRUE(ignored.has_value()) << ignored.error().to_string();
  EXPECT_TRUE(ll_->write(ignored->entry.ino(), 0, bytes("ok")).has_value());
  auto readme = ll_->write(ref({"README.md"}).ino(), 0, bytes("no"));
  ASSERT_FALSE(readme.has_value());
  EXPECT_EQ(readme.error().to_string(), "repo is read-only");
}

// The file already exists in the repository, since it is resolved by name and not created. An
// ignore rule decides where new files go; it does not turn a file the service holds into a local
// one.
TEST_F(WriteFlushTest, AWriteToAHeldFileUnderAnIgnoreRuleIsUploaded) {
  InodeRef log = ref({"debug.log"});
  const auto ops = calls("ApplyOps");
  ASSERT_TRUE(ll_->write(log.ino(), 0, bytes("new")).has_value());
  ASSERT_TRUE(ll_->file_wal()->flush(log.ino()).has_value());
  EXPECT_GT(calls("ApplyOps"), ops);
  EXPECT_TRUE(
      std::holds_alternative<InodeBacking::Vcs>(ll_->table().get(log.ino())->backing.value));
}

TEST_F(WriteFlushTest, CreateLoadsTheIgnoreRulesAboveItsDirectory) {
  // Resolved before the rules are cleared, so the lookups on the way cannot load them again for
  // create().
  const Ino lib = ref({"src", "lib"}).ino();
  // As after a reset of the repository's local state: no rules are loaded.
  ll_->data()->clear_ignore_tracker("acme", "site");
  // Judged against an empty rule set, the name would count as an ordinary new file and get a log
  // entry for upload. The checks below rule that out.
  auto made = ll_->create(lib, "trace.log", 0644);
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  EXPECT_TRUE(ll_->table().get(made->entry.ino())->backing.ephemeral());
  EXPECT_FALSE(ll_->file_wal()->entry_state(made->entry.ino()));
  EXPECT_NE(ll_->ephemeral().lookup_path("acme", "site", "src/lib/trace.log"), nullptr);
}

TEST_F(WriteFlushTest, SweeperUploadsAnEmptyNewFile) {
  // Shared with the sweeper's hook, which may still run after the test body has returned.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::uint64_t> swept;  // guarded by mu
  };
  // The hook holds its own shared pointer, so the mutex and set live as long as either side needs
  // them. The bindings on the next line are plain references into the same object.
  auto seen = std::make_shared<Seen>();
  auto& [mu, cv, swept] = *seen;
  TulvLL::Env env;
  env.clock = clock_;
  env.sweeper_hooks.after_sweep = [seen](const std::vector<std::uint64_t>& flushed) {
    std::lock_guard lock(seen->mu);
    seen->swept.insert(flushed.begin(), flushed.end());
    seen->cv.notify_all();
  };
  restart(std::move(env));
  if (HasFatalFailure()) return;

  CreateReply made = create("empty.txt");
  const Ino ino = made.entry.ino();
  // Creation alone marks the entry dirty; no write follows, so the sweeper has to find the file
  // from this state.
  ASSERT_TRUE(ll_->file_wal()->entry_state(ino)->dirty);
  {
    std::unique_lock lock(mu);
    while (!swept.contains(ino)) {
      // The hook takes the same mutex, so it must be free while the clock is driven. Waiting for a
      // sleeper first makes sure the advance wakes a thread that is already waiting on the test
      // clock. One step may not be enough, so the loop repeats it, giving the hook up to 50 ms of
      // real time on each round.
      lock.unlock();
      clock_->wait_for_sleepers(1);
      clock_->advance(std::chrono::milliseconds(200));
      lock.lock();
      cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return swept.contains(ino); });
    }
  }
  const auto* request = last_ops();
  ASSERT_NE(request, nullptr);
  ASSERT_TRUE(request->ops(0).has_create_file());
  EXPECT_EQ(request->ops(0).create_file().path(), "empty.txt");
  EXPECT_EQ(request->ops(0).create_file().data(), "");
  auto backing = ll_->table().get(ino)->backing;
  ASSERT_TRUE(backing.vcs_entry() && backing.vcs_entry()->blob());
  EXPECT_EQ(backing.vcs_entry()->blob()->oid.to_hex(), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  EXPECT_FALSE(ll_->file_wal()->entry_state(ino)->dirty);
}

TEST_F(WriteFlushTest, AnOlderRootAppliedLateKeepsTheNewerFilesListed) {
  // The first flush is overtaken between its snapshot and its tree ids by a whole second flush.
  Ino overtaken = 0;
  std::optional<CreateReply> second;
  restart(overtaking(overtaken, second));
  if (HasFatalFailure()) return;

  CreateReply first = create("first.txt");
  // Arms the hook, which ignored every flush while this was 0.
  overtaken = first.entry.ino();
  ASSERT_TRUE(ll_->write(overtaken, 0, bytes("1\n")).has_value());
  auto flushed = ll_->flush_file(overtaken);
  ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
  // Proves that the hook ran. Without it, the listing check could pass although no flush was
  // overtaken.
  ASSERT_TRUE(second);

  auto dir = ll_->opendir(ref({}));
  ASSERT_TRUE(dir.has_value()) << dir.error().to_string();
  std::set<std::string> names;
  for (const auto& e : ll_->readdir(*dir)) names.insert(e.name);
  EXPECT_TRUE(names.contains("first.txt"));
  EXPECT_TRUE(names.contains("second.txt"));
}

TEST_F(WriteFlushTest, AFlushedConflictedFileReadsAsWrittenOnceItsRecordIsGone) {
  InodeRef readme = ref({"README.md"});
  // Stores the text as a blob on the server and returns its id, so each side of the conflict names
  // content that can really be fetched.
  auto side = [&](const char* text) {
    const test_server::ObjectId id = repo_->put_blob(text);
    return *client::Oid::from_bytes(test_server::as_bytes(id));
  };
  vcs::ConflictInfo info;
  info.set_path("README.md");
  side("ours\n").to_wire(info.add_adds());
  side("theirs\n").to_wire(info.add_adds());
  side("hello\n").to_wire(info.add_removes());
  ll_->data()->set_conflicts("acme", "site", {info});
  auto conflicted = ll_->getattr(readme.ino());
  ASSERT_TRUE(conflicted.has_value()) << conflicted.error().to_string();
  // The plain file is "hello\n", six bytes. Another size shows that the conflict is in force and
  // the file now reads as a rendering of its sides.
  ASSERT_NE(conflicted->size, 6u);

  // Cuts off the conflict text first: a write at offset 0 replaces nine bytes and would leave any
  // longer tail in place.
  ASSERT_TRUE(ll_->truncate(readme, 0).has_value());
  ASSERT_TRUE(ll_->write(readme.ino(), 0, bytes("resolved\n")).has_value());
  ASSERT_TRUE(ll_->flush_file(readme.ino()).has_value());
  const Ino old = readme.ino();
  readme = InodeRef();
  // The lookup left a second reference at the end of pinned_. Both must go before the record
  // leaves the table, which forces the next lookup to build a new one.
  pinned_.pop_back();
  ASSERT_FALSE(ll_->table().contains(old));

  InodeRef again = ref({"README.md"});
  auto attr = ll_->getattr(again.ino());
  ASSERT_TRUE(attr.has_value()) << attr.error().to_string();
  // "resolved\n" is nine bytes. The test never withdraws the conflict itself, so a new record that
  // still followed it would show the rendering again.
  EXPECT_EQ(attr->size, 9u);
  auto opened = ll_->open(again, storage::OpenFlags());
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_EQ(read_all(*opened), "resolved\n");
}

TEST_F(WriteFlushTest, AnOlderRootAppliedLateStillListsItsFileInADirectoryOnlyItWrote) {
  // The first file lies in a directory made here; the second flush, which overtakes it, writes
  // only in the repository's root: the first flush's directory takes no ids from anyone else.
  Ino overtaken = 0;
  std::optional<CreateReply> second;
  restart(overtaking(overtaken, second));
  if (HasFatalFailure()) return;

  auto fresh = ll_->mkdir(ref({}), "fresh", 0755);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
  auto first = ll_->create(fresh->ref.ino(), "first.txt", 0644);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  overtaken = first->entry.ino();
  ASSERT_TRUE(ll_->write(overtaken, 0, bytes("1\n")).has_value());
  auto flushed = ll_->flush_file(overtaken);
  ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
  ASSERT_TRUE(second);

  // Each pair is a directory path inside the repository and a name it must list; the empty path is
  // the repository's root. The root has to show both the overtaking file and the new directory,
  // though they come from different flushes.
  for (const auto& [dir, name] :
       {std::pair<std::vector<std::string>, std::string>{{"fresh"}, "first.txt"},
        {{}, "second.txt"},
        {{}, "fresh"}}) {
    auto handle = ll_->opendir(ref(dir));
    ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
    std::set<std::string> names;
    for (const auto& e : ll_->readdir(*handle)) names.insert(e.name);
    EXPECT_TRUE(names.contains(name)) << name;
  }
  auto found = ll_->lookup(ref({"fresh"}), "first.txt");
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
}

// Root A holds a.txt and is read before b.txt is flushed. Resetting to A afterwards passes its
// sequence number along, and the newer b.txt must remain both listed and readable.
TEST_F(WriteFlushTest, AResetToARootReadBeforeANewerWriteKeepsThatWritesFile) {
  auto a = create("a.txt");
  ASSERT_TRUE(ll_->write(a.entry.ino(), 0, bytes("a\n")).has_value());
  ASSERT_TRUE(ll_->flush_file(a.entry.ino()).has_value());
  // Read by a reset of another writer's change before our next write ended.
  auto older = ll_->data()->resolve_numbered_root("acme", "site");
  ASSERT_TRUE(older.has_value());
  auto b = create("b.txt");
  ASSERT_TRUE(ll_->write(b.entry.ino(), 0, bytes("b\n")).has_value());
  ASSERT_TRUE(ll_->flush_file(b.entry.ino()).has_value());

  ASSERT_TRUE(
      ll_->reset_repo_state_to_tree("acme", "site", older->tree, ResetKind::SameChange, older->seq)
          .has_value());
  auto found = ll_->lookup(ref({}), "b.txt");
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  auto opened = ll_->open(found->ref, storage::OpenFlags(storage::OpenFlags::RDONLY));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_EQ(read_all(*opened), "b\n");
}

TEST_F(WriteFlushTest, AFlushAfterAResetDroppedTheContentIsRefusedNotReportedSent) {
  auto made = create("dropped.txt");
  const Ino ino = made.entry.ino();
  ASSERT_TRUE(ll_->write(ino, 0, bytes("lost?\n")).has_value());
  // Taken after the write, so an upload caused by either the reset or the refused flush would
  // raise the count.
  const std::size_t sent = server_->controls().calls("ApplyOps").size();
  ASSERT_TRUE(ll_->reset_repo_state("acme", "site", ResetKind::SameChange).has_value());

  auto flushed = ll_->flush_file(ino);
  ASSERT_FALSE(flushed.has_value());
  // The caller has to learn that its bytes did not arrive; success here would report data as sent
  // that the reset had already discarded.
  EXPECT_TRUE(flushed.error().is<FsError::Stale>()) << flushed.error().debug_string();
  EXPECT_EQ(server_->controls().calls("ApplyOps").size(), sent);
}

TEST_F(WriteFlushTest, ADirectoryLoadedBelowAnEvictedRepositoryRootTakesAWritesIds) {
  Ino site = 0;
  InodeRef src;
  std::optional<CreateReply> made;
  {
    // Uses walk() and not ref(), which would pin the repository root and prevent its eviction. The
    // clone of the last reference keeps src loaded when the chain goes at the end of the block.
    auto chain = walk(*ll_, root_, {"acme", "site", "src"});
    site = chain[1].ref.ino();
    src = chain.back().ref.clone();
    auto created = ll_->create(src.ino(), "fresh.txt", 0644);
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    made = std::move(*created);
  }
  // The repository root went with its last reference before the write was sent; the directory
  // below it stays loaded and is found again by its number once the root loads again.
  ASSERT_FALSE(ll_->table().contains(site));
  ASSERT_TRUE(ll_->write(made->entry.ino(), 0, bytes("fresh\n")).has_value());
  auto flushed = ll_->flush_file(made->entry.ino());
  ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();

  InodeRef again = ref({"src"});
  // The same number shows that the reloaded root leads back to the directory that stayed loaded,
  // the one that has to know about the new file.
  EXPECT_EQ(again.ino(), src.ino());
  auto found = ll_->lookup(again, "fresh.txt");
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  auto opened = ll_->open(found->ref, storage::OpenFlags(storage::OpenFlags::RDONLY));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_EQ(read_all(*opened), "fresh\n");
}

// Entries this instance made without a listing (a flushed file, a mode change, a link) know the
// size of their bytes: their blob's fetch takes no more than that, as one listed does.
TEST_F(WriteFlushTest, ABlobStreamLongerThanAnEntryWrittenHereFailsAtItsSize) {
  InodeRef src = ref({"src"});
  // The file's reference is kept, or its inode could go before it is read.
  auto keep = [&](InodeRef r) {
    const Ino ino = r.ino();
    pinned_.push_back(std::move(r));
    return ino;
  };
  struct Case {
    const char* name;
    std::function<Ino()> make;  // the inode whose blob is then read; 0 when it failed
    std::uint64_t size;
  };
  // Each size is the length of the blob's bytes: "written here\n" is 13, the unchanged README
  // "hello\n" is 6, and a link's blob is its target, where "../app.cc" is 9.
  const Case cases[] = {
      {"a flushed file",
       [&] {
         InodeRef file = ref({"src", "main.cc"});
         EXPECT_TRUE(ll_->file_wal()->truncate(file.ino(), 0).has_value());
         EXPECT_TRUE(ll_->file_wal()->write(file.ino(), 0, bytes("written here\n")).has_value());
         auto flushed = ll_->flush_file(file.ino());
         EXPECT_TRUE(flushed.has_value()) << flushed.error().to_string();
         return flushed ? keep(std::move(file)) : Ino{0};
       },
       13},
      {"a mode change",
       [&] {
         InodeRef file = ref({"README.md"});
         auto set = ll_->setattr(file, std::nullopt, 0755, std::nullopt, std::nullopt);
         EXPECT_TRUE(set.has_value()) << set.error().to_string();
         return set ? keep(std::move(file)) : Ino{0};
       },
       6},
      {"a symbolic link",
       [&] {
         auto link = ll_->symlink(src, "ln", "../app.cc");
         EXPECT_TRUE(link.has_value()) << link.error().to_string();
         return link ? keep(std::move(link->ref)) : Ino{0};
       },
       9},
  };
  test_server::BlobMode overlong;
  overlong.omit_eof = true;
  overlong.chunks_after_eof = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ino ino = c.make();
    ASSERT_NE(ino, Ino{0});
    auto oid = stored_oid(*ll_, ino);
    ASSERT_TRUE(oid.has_value()) << oid.error().to_string();
    // Sent content is kept for reading back; the fetch is what is tried here.
    ll_->data()->blobs()->remove(*oid);
    // The bad mode covers just this one read and is reset before the assertions, so a failing
    // check cannot leave it on for other fetches.
    server_->controls().set_blob_mode(overlong);
    const auto before = calls("GetBlob");
    auto read = ll_->read_full_blob(ino);
    server_->controls().reset_blob_mode();
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(
        read.error().to_string().find(fmt::format("blob stream longer than {} bytes", c.size)),
        std::string::npos)
        << read.error().to_string();
    // Exactly one request: the blob really was gone from the local store, and the overlong stream
    // was not fetched a second time.
    EXPECT_EQ(calls("GetBlob"), before + 1);
  }
  // The stream as sent was at fault: the written file reads back once it behaves.
  auto again = ll_->read_full_blob(ref({"src", "main.cc"}).ino());
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  // Two layers to check: the outer result says whether the read failed, the inner one whether
  // there was a blob to return.
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ(std::string((*again)->begin(), (*again)->end()), "written here\n");
}

}  // namespace
}  // namespace tulv::inode
