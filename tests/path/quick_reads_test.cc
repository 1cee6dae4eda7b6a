// The reads that never wait, over a real `TulvLL` and the in-memory test service: what they
// answer is what the blocking operations answer, and they give up at once, rather than wait,
// while another thread holds a lock they need or the repository owes a reset.

#include "path/quick_reads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tulv_fs_fixture.h"

namespace tulv::path {
namespace {

using testing::TulvFsTest;

// An answer as text, so that the two ways compare whatever they found.
template <class T, class Show>
std::string shown(const std::expected<T, PathError>& r, Show&& show) {
  return r ? "ok " + show(*r) : "error " + r.error().to_string();
}

std::string attr_text(const InodeAttr& a) {
  return std::to_string(a.ino) + " " + std::to_string(a.size) + " " + std::to_string(a.perm) + " " +
         std::to_string(static_cast<int>(a.itype)) + " " +
         std::to_string(a.mtime.time_since_epoch().count()) + " " +
         std::to_string(a.crtime.time_since_epoch().count()) + " " +
         std::to_string(a.parent.value_or(0));
}

std::string names_text(std::vector<DirEntry> entries) {
  std::ranges::sort(entries, {}, &DirEntry::name);
  std::string out;
  for (const auto& e : entries)
    out += e.name + ":" + std::to_string(static_cast<int>(e.kind)) + ",";
  return out;
}

std::string listing_text(const QuickListing& listing) {
  std::vector<DirEntry> entries;
  for (const auto& e : listing.entries) entries.push_back(DirEntry{std::string(e.name), e.kind});
  return names_text(std::move(entries));
}

// One read in both ways: the blocking operation's answer, and the quick one's or none.
struct Read {
  const char* name;
  std::function<std::string(TulvFs&, const std::string&)> blocking;
  std::function<std::optional<std::string>(TulvFs&, const std::string&)> quick;
};

template <class T, class Show>
std::optional<std::string> quick_shown(QuickAnswer<T>&& q, Show&& show) {
  if (!q) return std::nullopt;
  return shown(*q, show);
}

const auto same = [](const std::string& s) { return s; };

std::vector<Read> reads() {
  return {
      {"stat",
       [](TulvFs& fs, const std::string& p) {
         auto r = fs.resolve(p);
         if (!r)
           return shown(std::expected<InodeAttr, PathError>(std::unexpected(r.error())), attr_text);
         auto a = fs.ops().getattr(r->ref.ino());
         return shown(
             a ? std::expected<InodeAttr, PathError>(*a)
               : std::expected<InodeAttr, PathError>(std::unexpected(PathError(a.error()))),
             attr_text);
       },
       [](TulvFs& fs, const std::string& p) {
         return quick_shown(quick_stat(fs, p, true), attr_text);
       }},
      {"lstat",
       [](TulvFs& fs, const std::string& p) {
         auto r = fs.resolve_no_follow(p);
         return r ? "ok " + attr_text(r->attr) : "error " + r.error().to_string();
       },
       [](TulvFs& fs, const std::string& p) {
         return quick_shown(quick_stat(fs, p, false), attr_text);
       }},
      {"exists",
       [](TulvFs& fs, const std::string& p) {
         return std::string(fs.resolve(p) ? "true" : "false");
       },
       [](TulvFs& fs, const std::string& p) -> std::optional<std::string> {
         auto q = quick_exists(fs, p);
         if (!q) return std::nullopt;
         return std::string(*q ? "true" : "false");
       }},
      {"read", [](TulvFs& fs, const std::string& p) { return shown(fs.read_all(p), same); },
       [](TulvFs& fs, const std::string& p) {
         return quick_shown(quick_read_file(fs, p, 1 << 16), same);
       }},
      {"readlink", [](TulvFs& fs, const std::string& p) { return shown(fs.read_link(p), same); },
       [](TulvFs& fs, const std::string& p) { return quick_shown(quick_read_link(fs, p), same); }},
      {"readdir",
       [](TulvFs& fs, const std::string& p) { return shown(fs.read_dir(p), names_text); },
       [](TulvFs& fs, const std::string& p) {
         return quick_shown(quick_read_dir(fs, p, 4096), listing_text);
       }},
      {"realpath",
       [](TulvFs& fs, const std::string& p) {
         auto r = fs.resolve_path(p, true);
         return r ? "ok " + r->canonical_path : "error " + r.error().to_string();
       },
       [](TulvFs& fs, const std::string& p) {
         return quick_shown(quick_resolve(fs, p, true),
                            [](const QuickEntry& e) { return e.canonical_path; });
       }},
  };
}

const std::vector<std::string> kPaths = {
    "/",
    "/acme",
    "/acme/site",
    "/acme/docs/index.md",
    "/acme/site/README.md",
    "/acme/site/src",
    "/acme/site/src/lib/util.cc",
    "/acme/site//src/./lib/../main.cc",
    "/acme/site/run.sh",
    "/acme/site/link",
    "/acme/site/debug.log",
    "/acme/site/.gitignore",
    "/acme/site/missing",
    "/acme/site/src/missing/deeper",
    "/acme/site/README.md/below",
    "/acme/nope/x",
    "/nope",
    "relative",
    "/..",
};

TEST_F(TulvFsTest, QuickReadsAnswerWhatTheBlockingReadsAnswer) {
  auto fs = make_fs();
  ASSERT_TRUE(fs);
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::vector<std::pair<const Read*, const std::string*>> cases;
  const std::vector<Read> all = reads();
  for (const Read& r : all) {
    for (const std::string& p : kPaths) cases.emplace_back(&r, &p);
  }
  std::size_t answered = 0;
  // The first pass warms what the blocking reads load; later passes in another order each.
  for (int pass = 0; pass < 4; ++pass) {
    std::ranges::shuffle(cases, rng);
    for (auto [read, path] : cases) {
      auto quick = read->quick(*fs, *path);
      const std::string blocking = read->blocking(*fs, *path);
      if (!quick) continue;
      ++answered;
      EXPECT_EQ(*quick, blocking) << read->name << " " << *path << " (seed " << seed << ")";
    }
  }
  // Most of the table is warm after the first pass.
  EXPECT_GT(answered, cases.size() * 2) << "seed " << seed;
  // The warm file reads itself at once.
  auto text = quick_read_file(*fs, "/acme/site/src/main.cc", 1 << 16);
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, "int main() {}\n");
}

// A lock taken by another thread until the test lets it go.
class HeldElsewhere {
 public:
  explicit HeldElsewhere(std::function<void(std::latch& taken, std::latch& release)> hold)
      : thread_([this, hold = std::move(hold)] { hold(taken_, release_); }) {
    taken_.wait();
  }
  ~HeldElsewhere() {
    release_.count_down();
    thread_.join();
  }

 private:
  std::latch taken_{1};
  std::latch release_{1};
  std::thread thread_;
};

// Runs `quick` on another thread and waits for it a generous while: a read that waited for the
// held lock would not be back.
template <class F>
auto returns_promptly(F&& quick) {
  auto done = std::async(std::launch::async, std::forward<F>(quick));
  EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  return done.get();
}

TEST_F(TulvFsTest, QuickReadsGiveUpAtOnceWhileAnotherThreadHoldsALockTheyTake) {
  auto fs = make_fs();
  ASSERT_TRUE(fs);
  const std::string file = "/acme/site/src/main.cc";
  // The first walk enters the repository, the second finds it entered.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(read(*fs, file), "int main() {}\n");
  auto warm = quick_read_file(*fs, file, 1 << 16);
  ASSERT_TRUE(warm && *warm);
  auto src = fs->resolve("/acme/site/src");
  ASSERT_TRUE(src);
  const Ino dir = src->ref.ino();
  const Ino main_cc = fs->ops().child_ino(dir, "main.cc");
  inode::TulvLL& ll = *fs->ll();
  auto state = ll.data()->repo_state("acme", "site");
  ASSERT_TRUE(state);

  struct Holder {
    const char* lock;
    std::function<void(std::latch&, std::latch&)> hold;
  };
  const Holder holders[] = {
      {"the directory's table entry",
       [&](std::latch& taken, std::latch& release) {
         ll.table().itable().update(dir, [&](inode::InodeRecord&) {
           taken.count_down();
           release.wait();
         });
       }},
      {"the name's number",
       [&](std::latch& taken, std::latch& release) {
         ll.table().children().update(inode::ChildKey{dir, "main.cc"}, [&](inode::ChildEntry&) {
           taken.count_down();
           release.wait();
         });
       }},
      {"the repository's write state",
       [&](std::latch& taken, std::latch& release) {
         util::ExclusiveGuard guard(state->write->lock);
         taken.count_down();
         release.wait();
       }},
      {"the file's write lock",
       [&](std::latch& taken, std::latch& release) {
         auto guard = fs->write_locks().lock(main_cc);
         taken.count_down();
         release.wait();
       }},
  };
  for (const Holder& h : holders) {
    {
      HeldElsewhere held(h.hold);
      auto got = returns_promptly([&] { return quick_read_file(*fs, file, 1 << 16); });
      EXPECT_FALSE(got.has_value()) << "read while another thread holds " << h.lock;
    }
    auto again = quick_read_file(*fs, file, 1 << 16);
    ASSERT_TRUE(again && *again) << "after " << h.lock;
    EXPECT_EQ(**again, "int main() {}\n");
  }
}

TEST_F(TulvFsTest, QuickReadsLeaveAColdBlobAndAnOwedResetToTheBlockingReads) {
  auto fs = make_fs();
  ASSERT_TRUE(fs);
  const std::string file = "/acme/site/README.md";
  // Walked twice, the content never read: only the content is cold.
  ASSERT_TRUE(fs->resolve(file));
  ASSERT_TRUE(fs->resolve(file));
  ASSERT_TRUE(quick_stat(*fs, file, true));
  const std::uint64_t blob_reads = calls("GetBlob");
  EXPECT_FALSE(quick_read_file(*fs, file, 1 << 16).has_value());
  EXPECT_EQ(calls("GetBlob"), blob_reads);
  EXPECT_EQ(read(*fs, file), "hello\n");
  auto warm = quick_read_file(*fs, file, 1 << 16);
  ASSERT_TRUE(warm && *warm);
  EXPECT_EQ(**warm, "hello\n");

  fs->sync_state().mark_reset_pending("acme", "site");
  EXPECT_FALSE(quick_stat(*fs, file, true).has_value());
  EXPECT_FALSE(quick_exists(*fs, "/acme/site/missing").has_value());
  // Only that repository owes it.
  EXPECT_TRUE(quick_stat(*fs, "/acme", true).has_value());
  // The blocking walk runs the reset, and the reads are answered again once warm.
  EXPECT_EQ(read(*fs, file), "hello\n");
  EXPECT_FALSE(fs->sync_state().reset_pending("acme", "site"));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(fs->resolve(file));
  auto after = quick_stat(*fs, file, true);
  ASSERT_TRUE(after && *after);
}

TEST_F(TulvFsTest, AQuickListingLeavesANameThatLostItsNumberToTheBlockingListing) {
  auto fs = make_fs();
  ASSERT_TRUE(fs);
  const std::string dir = "/acme/site/src";
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(fs->read_dir(dir));
  // Twice: the second listing is answered from what the first found numbered.
  for (int i = 0; i < 2; ++i) {
    auto quick = quick_read_dir(*fs, dir, 4096);
    ASSERT_TRUE(quick && *quick);
    EXPECT_EQ(listing_text(**quick), names_text(*fs->read_dir(dir)));
  }
  auto src = fs->resolve(dir);
  ASSERT_TRUE(src);
  // The blocking listing would number the name anew; numbers are handed out in order, so the
  // quick one must not skip that.
  ASSERT_TRUE(fs->ll()->table().remove_child(src->ref.ino(), "main.cc"));
  EXPECT_FALSE(quick_read_dir(*fs, dir, 4096).has_value());
  ASSERT_TRUE(fs->read_dir(dir));
  EXPECT_TRUE(fs->ll()->table().known_child(src->ref.ino(), "main.cc"));
  EXPECT_TRUE(quick_read_dir(*fs, dir, 4096).has_value());
}

TEST_F(TulvFsTest, AQuickListingsNamesOutliveTheCachesTheyWereFoundIn) {
  auto fs = make_fs();
  ASSERT_TRUE(fs);
  const std::string dir = "/acme/site/src";
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(fs->read_dir(dir));
  auto quick = quick_read_dir(*fs, dir, 4096);
  ASSERT_TRUE(quick && *quick);
  // The instance goes, and with it the caches whose listing the names were found in; memory
  // freed meanwhile is handed out again and filled, which would overwrite a name left dangling.
  fs.reset();
  std::vector<std::string> reused;
  for (int round = 0; round < 50; ++round) {
    for (std::size_t size = 16; size <= 4096; size += 16) reused.emplace_back(size, 'Z');
    std::this_thread::yield();
  }
  EXPECT_EQ(listing_text(**quick), "lib:1,main.cc:0,");
}

TEST_F(TulvFsTest, QuickReadsRacingWritesSeeOnlyWholeStatesNoOlderThanTheLastWriteDone) {
  auto fs = make_fs();
  ASSERT_TRUE(fs);
  const std::string file = "/acme/site/src/main.cc";
  for (int i = 0; i < 2; ++i) ASSERT_EQ(read(*fs, file), "int main() {}\n");
  constexpr int kWrites = 20;
  std::atomic<int> done{-1};  // the last write that returned
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) {
      ASSERT_TRUE(fs->write_file(file, "version " + std::to_string(i) + "\n"));
      done.store(i);
    }
  });
  std::size_t answered = 0;
  while (done.load() < kWrites - 1) {
    const int before = done.load();
    if (auto text = quick_read_file(*fs, file, 1 << 16); text && *text) {
      ++answered;
      const int after = done.load();
      // A whole state: the first one, or a write's, never one older than the last write done
      // before the read began nor newer than the last one begun.
      if (**text == "int main() {}\n") {
        EXPECT_EQ(before, -1);
      } else {
        ASSERT_TRUE((*text)->starts_with("version ")) << **text;
        const int k = std::stoi((*text)->substr(8));
        EXPECT_GE(k, before) << **text;
        EXPECT_LE(k, after + 1) << **text;
        EXPECT_EQ(**text, "version " + std::to_string(k) + "\n");
      }
    }
    if (auto stat = quick_stat(*fs, file, true); stat) {
      ASSERT_TRUE(*stat);
      const std::uint64_t size = (*stat)->size;
      EXPECT_TRUE(size == 14 || size == 10 || size == 11) << size;
    }
    if (auto listed = quick_read_dir(*fs, "/acme/site/src", 4096); listed) {
      ASSERT_TRUE(*listed);
      EXPECT_EQ(listing_text(**listed), "lib:1,main.cc:0,");
    }
  }
  writer.join();
  EXPECT_EQ(read(*fs, file), "version " + std::to_string(kWrites - 1) + "\n");
  EXPECT_GT(answered, 0u);
}

// A file whose record left with its times while another writer changed its content (here: the
// record's backing names other content than the listing) shows the time the change is taken in,
// decided once by the blocking lookup: quick stats before it, with the clock moving, never each
// answer a time of their own, and after it they answer that time.
TEST_F(TulvFsTest, QuickStatsOfAFileChangedSinceItsTimesWereKeptShowOneTime) {
  auto fs = make_fs();
  ASSERT_TRUE(fs);
  const std::string file = "/acme/site/README.md";
  {
    auto seen = fs->resolve(file);
    ASSERT_TRUE(seen);
    fs->ll()->table().itable().update(seen->ref.ino(), [](inode::InodeRecord& r) {
      r.backing = inode::InodeBacking{
          inode::InodeBacking::Vcs{inode::VcsEntry{inode::VcsEntry::Blob{client::Oid()}}}};
    });
  }
  std::vector<std::int64_t> answered;
  for (int i = 0; i < 3; ++i) {
    clock_->set_wall(clock_->wall_now() + std::chrono::seconds(10));
    if (auto q = quick_stat(*fs, file, true); q && *q) {
      answered.push_back((*q)->mtime.time_since_epoch().count());
    }
  }
  for (std::int64_t t : answered) EXPECT_EQ(t, answered.front());
  clock_->set_wall(clock_->wall_now() + std::chrono::seconds(10));
  std::int64_t decided = 0;
  {
    auto looked_up = fs->resolve(file);
    ASSERT_TRUE(looked_up);
    decided = looked_up->attr.mtime.time_since_epoch().count();
  }
  if (!answered.empty()) {
    EXPECT_EQ(decided, answered.front());
  }
  clock_->set_wall(clock_->wall_now() + std::chrono::seconds(10));
  auto after = quick_stat(*fs, file, true);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->mtime.time_since_epoch().count(), decided);
}

}  // namespace
}  // namespace tulv::path
