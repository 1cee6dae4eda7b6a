/*
 * Runs the ignore trackers against a fake repository held in memory. A probe reads the .gitignore
 * and .tulvignore of one directory through a reader callback, and later questions are answered
 * from the rules kept by those probes, with the global rules behind them. State is kept per
 * organisation and repository until it is cleared, so tests must probe a directory before asking
 * about its rules. Read counts and captured log events show when files were really read and what
 * was skipped.
 */
#include "data/ignore/ignore_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "data/default_ignore_rules.h"
#include "data/ignore/global_ignore.h"
#include "data/ignore/ignore_trackers.h"
#include "util/log_capture.h"

namespace tulv::data {
namespace {

constexpr std::string_view kOrg = "acme";
constexpr std::string_view kRepo = "web";

// A repository's ignore files as the service would serve them: content, a read error, or
// nothing. Counts the reads of each path.
class FakeFiles {
 public:
  // A type of its own keeps an error apart from file content, as both are strings and share one
  // variant.
  struct Failure {
    std::string error;
  };
  using Reply = std::variant<std::string, Failure>;

  // Replaces an earlier reply for the path but leaves its read count alone, so a test can change a
  // file halfway and still count all reads.
  void set(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(reply);
  }
  int reads(const std::string& path) const {
    std::lock_guard lock(mu_);
    const auto it = reads_.find(path);
    return it == reads_.end() ? 0 : it->second;
  }
  // The callback holds a pointer to this object, which must therefore outlive it. It ignores
  // organisation and repository, so each repository sees the same files. Paths are full paths from
  // the repository root, such as "src/.gitignore".
  IgnoreFileReader reader() {
    return [this](std::string_view, std::string_view,
                  std::string_view path) -> std::expected<std::optional<std::string>, std::string> {
      std::lock_guard lock(mu_);
      // Counted before the lookup, so reads of absent files and failed reads count too.
      ++reads_[std::string(path)];
      const auto it = files_.find(std::string(path));
      if (it == files_.end()) return std::nullopt;
      if (const auto* f = std::get_if<Failure>(&it->second)) return std::unexpected(f->error);
      return std::get<std::string>(it->second);
    };
  }

 private:
  // Mutable because the const reads() must lock it; the reader runs on several threads in the
  // concurrency test.
  mutable std::mutex mu_;
  std::map<std::string, Reply> files_;  // guarded by mu_
  std::map<std::string, int> reads_;    // guarded by mu_
};

class IgnoreTrackerTest : public ::testing::Test {
 protected:
  // Without a text, load_global_rules gives a null pointer, so plain fixture tests see the
  // directory rules alone.
  explicit IgnoreTrackerTest(std::optional<std::string_view> global = std::nullopt)
      : trackers_(IgnoreTrackers::load_global_rules(global)) {}

  void probe(std::string_view dir) {
    trackers_.probe_ignore_files(kOrg, kRepo, dir, files_.reader());
  }
  bool ignored(std::string_view path, bool is_dir = false) const {
    return trackers_.is_ignored(kOrg, kRepo, path, is_dir);
  }

  FakeFiles files_;
  IgnoreTrackers trackers_;
};

class DefaultRulesTest : public IgnoreTrackerTest {
 protected:
  DefaultRulesTest() : IgnoreTrackerTest(default_ignore_rules()) {}
};

// No text and empty text differ: the first gives no matcher at all, the second a matcher that
// holds just the guard rule.
TEST(GlobalIgnore, OutcomeIsReportedWithRuleCount) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint64_t rule_count;
    bool enabled;
  };
  // The default text holds 37 rules; the guard rule adds one.
  const Case cases[] = {
      {std::nullopt, 0, false}, {"", 1, true}, {default_ignore_rules(), 38, true}};
  for (const auto& c : cases) {
    // A new sink for each case keeps the event count at one. It must exist before the rules are
    // loaded to catch the message.
    log::CaptureSink sink;
    const auto rules = IgnoreTrackers::load_global_rules(c.text);
    const auto events = sink.with_message("compiled global tulvignore matcher");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Info);
    EXPECT_EQ(events[0].target, kIgnoreLogTarget);
    EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("rule_count")), c.rule_count);
    EXPECT_EQ(std::get<bool>(*events[0].field("enabled")), c.enabled);
    EXPECT_EQ(rules != nullptr, c.enabled);
  }
}

TEST(GlobalIgnore, MalformedLineIsLoggedAndTheOthersStayInForce) {
  log::CaptureSink sink;
  const auto rules = compile_global_ignore("*.o\r\n!\r\nfoo\\\r\n*.log");
  ASSERT_NE(rules, nullptr);
  const auto warns = sink.with_message("skipping malformed .tulvignore rule");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0].level, log::Level::Warn);
  EXPECT_EQ(warns[0].field_text("source"), "tulvignore");
  EXPECT_EQ(warns[0].field_text("line"), "!");
  EXPECT_EQ(warns[0].field_text("err"), "EmptyPattern { text: \"!\" }");
  EXPECT_EQ(warns[1].field_text("line"), "foo\\");
  // Two rules and the guard; "\r\n" line ends read as "\n".
  EXPECT_EQ(rules->rule_count(), 3u);
  EXPECT_EQ(rules->match_path_or_any_parent("/tulv/a.o", false).decision, IgnoreDecision::kIgnore);
  EXPECT_EQ(rules->match_path_or_any_parent("/tulv/a.log", false).decision,
            IgnoreDecision::kIgnore);
}

// A carriage return is dropped only as part of a "\r\n" pair. The last rule here is therefore b
// followed by "\r", which matches a file name with that byte and not plain b.
TEST(GlobalIgnore, FinalLineWithoutLineFeedKeepsItsCarriageReturn) {
  const auto rules = compile_global_ignore("a\r\nb\r");
  ASSERT_NE(rules, nullptr);
  EXPECT_EQ(rules->match_path_or_any_parent("/tulv/a", false).decision, IgnoreDecision::kIgnore);
  EXPECT_EQ(rules->match_path_or_any_parent("/tulv/b", false).decision, IgnoreDecision::kNone);
  EXPECT_EQ(rules->match_path_or_any_parent("/tulv/b\r", false).decision, IgnoreDecision::kIgnore);
}

TEST_F(DefaultRulesTest, DefaultRulesIgnoreEditorAndSystemDebris) {
  probe("");
  struct Case {
    std::string path;
    bool is_dir;
    bool ignored;
  };
  // Several cases differ in one detail: $RECYCLE.BIN is ignored as a directory but not as a file,
  // core.1234 is ignored but core.c is not, and .idea/workspace.xml counts at the root but not
  // below sub. The x.patch file is covered through its parent .idea/shelf.
  const Case cases[] = {
      {"src/.main.c.swp", false, true},
      {"src/main.c~", false, true},
      {"#notes#", false, true},
      {"src/.#lock", false, true},
      {".DS_Store", false, true},
      {"a/b/._resource", false, true},
      {".idea/workspace.xml", false, true},
      {"sub/.idea/workspace.xml", false, false},
      {".idea/shelf", true, true},
      {".idea/shelf/x.patch", false, true},
      {".idea/misc.xml", false, false},
      {"core", false, true},
      {"core.1234", false, true},
      {"core.c", false, false},
      {"$RECYCLE.BIN", true, true},
      {"$RECYCLE.BIN", false, false},
      {".direnv/bin/x", false, true},
      {"src/main.c", false, false},
      {".tulvignore", false, false},
      {".hg", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ignored(c.path, c.is_dir), c.ignored) << c.path << (c.is_dir ? "/" : "");
  }
}

TEST_F(DefaultRulesTest, NothingIsIgnoredBeforeTheFirstProbeOrAfterAClear) {
  EXPECT_FALSE(ignored(".DS_Store"));
  // The fake repository has no files here, yet this probe is what brings the global rules into
  // force for the repository.
  probe("");
  EXPECT_TRUE(ignored(".DS_Store"));
  trackers_.clear_ignore_tracker(kOrg, kRepo);
  EXPECT_FALSE(ignored(".DS_Store"));
  // Another repository of the organisation has its own tracker.
  EXPECT_FALSE(trackers_.is_ignored(kOrg, "other", ".DS_Store", false));
}

TEST_F(IgnoreTrackerTest, NearerDirectoryDecidesFirst) {
  files_.set(".gitignore", "*.log\n");
  files_.set("sub/.tulvignore", "!keep.log\n");
  probe("");
  probe("sub");
  // The whitelist rule in sub settles this before the root's *.log is asked. other.log matches
  // nothing in sub and falls through to the root, and the top-level keep.log is outside sub's
  // reach.
  EXPECT_FALSE(ignored("sub/keep.log"));
  EXPECT_TRUE(ignored("sub/other.log"));
  EXPECT_TRUE(ignored("keep.log"));
}

TEST_F(IgnoreTrackerTest, DirectoryOnlyRuleCoversEverythingBelow) {
  files_.set(".gitignore", "build/\n");
  probe("");
  EXPECT_TRUE(ignored("build", true));
  // Matched through its parent build, taken as a directory. As a plain file build is not matched,
  // and builder is a different name.
  EXPECT_TRUE(ignored("build/out/x.o"));
  EXPECT_FALSE(ignored("build"));
  EXPECT_FALSE(ignored("src/builder/x.o"));
}

TEST_F(IgnoreTrackerTest, TulvignoreIsIgnoredOnlyByADirectoryRule) {
  // Through the global rules alone it stays, even inside an ignored directory.
  IgnoreTrackers global_only(compile_global_ignore("secret/\n.tulvignore\n"));
  // No ignore files have been set yet, so the answers below come from the global rules alone.
  global_only.probe_ignore_files(kOrg, kRepo, "", files_.reader());
  EXPECT_FALSE(global_only.is_ignored(kOrg, kRepo, ".tulvignore", false));
  EXPECT_FALSE(global_only.is_ignored(kOrg, kRepo, "secret/.tulvignore", false));
  EXPECT_TRUE(global_only.is_ignored(kOrg, kRepo, "secret/x", false));

  files_.set(".gitignore", ".tulvignore\n");
  probe("");
  EXPECT_TRUE(ignored(".tulvignore"));
}

TEST_F(IgnoreTrackerTest, TulvignoreOverridesGitignoreOfTheSameDirectory) {
  // One file uses "\r\n" and the other has no final line feed; both rules must still work.
  files_.set("logs/.gitignore", "*.log\r\n");
  files_.set("logs/.tulvignore", "!keep.log");
  probe("logs");
  EXPECT_TRUE(ignored("logs/a.log"));
  EXPECT_FALSE(ignored("logs/keep.log"));
  // Rules of logs/ apply below logs/ only.
  EXPECT_FALSE(ignored("a.log"));
}

TEST_F(IgnoreTrackerTest, EachDirectoryIsReadOncePerTracker) {
  files_.set(".gitignore", "*.o\n");
  log::CaptureSink sink;
  probe("");
  // Repeats must not read again, even where nothing was found: .tulvignore and the files of empty/
  // do not exist, and their absence is remembered too. Of the four probes only the first finds
  // rules, hence the single "loaded" event.
  probe("");
  probe("empty");
  probe("empty");
  EXPECT_EQ(files_.reads(".gitignore"), 1);
  EXPECT_EQ(files_.reads(".tulvignore"), 1);
  EXPECT_EQ(files_.reads("empty/.gitignore"), 1);
  EXPECT_EQ(sink.with_message("loaded per-dir ignore rules").size(), 1u);
  EXPECT_EQ(sink.with_message("loaded per-dir ignore rules")[0].field_text("dir_path"), "");

  // After a clear the files are read again.
  trackers_.clear_ignore_tracker(kOrg, kRepo);
  probe("");
  EXPECT_EQ(files_.reads(".gitignore"), 2);
  EXPECT_TRUE(ignored("a.o"));
}

TEST_F(IgnoreTrackerTest, NonUtf8FileIsSkippedForGoodAndTheOtherStillApplies) {
  // The byte 0xff cannot occur in UTF-8. It spoils the whole file, so the valid *.o line before it
  // is lost as well.
  files_.set(".gitignore", "*.o\n\xff\n");
  files_.set(".tulvignore", "*.tmp\n");
  log::CaptureSink sink;
  probe("");
  const auto warns = sink.with_message("non-utf8 ignore blob, skipping");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, log::Level::Warn);
  EXPECT_EQ(warns[0].field_text("name"), ".gitignore");
  EXPECT_EQ(warns[0].field_text("dir_path"), "");
  EXPECT_FALSE(ignored("a.o"));
  EXPECT_TRUE(ignored("a.tmp"));
  // Bad content is a settled result, unlike a failed read, so this probe must not fetch the file
  // again.
  probe("");
  EXPECT_EQ(files_.reads(".gitignore"), 1);
}

TEST_F(IgnoreTrackerTest, UnreadableFileIsReadAgainAtTheNextProbe) {
  files_.set("src/.gitignore", FakeFiles::Failure{"Unavailable"});
  files_.set("src/.tulvignore", "*.tmp\n");
  log::CaptureSink sink;
  probe("src");
  const auto warns = sink.with_message("failed to read ignore blob");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].field_text("err"), "Unavailable");
  EXPECT_EQ(warns[0].field_text("name"), ".gitignore");
  EXPECT_EQ(warns[0].field_text("dir_path"), "src");
  // What could be read applies meanwhile.
  EXPECT_TRUE(ignored("src/a.tmp"));
  EXPECT_FALSE(ignored("src/a.o"));

  // The failed read left the directory open for another try. The next probe picks up this content,
  // and the one after that reads nothing: one failed and one good read make the 2 below.
  files_.set("src/.gitignore", "*.o\n");
  probe("src");
  EXPECT_TRUE(ignored("src/a.o"));
  EXPECT_TRUE(ignored("src/a.tmp"));
  probe("src");
  EXPECT_EQ(files_.reads("src/.gitignore"), 2);
}

// The same kinds of bad line are logged as warnings when they stand in the global text.
TEST_F(IgnoreTrackerTest, MalformedDirectoryLinesAreDroppedSilently) {
  files_.set(".gitignore", "!\n*.o\nfoo\\\n");
  log::CaptureSink sink(log::Level::Warn);
  probe("");
  EXPECT_TRUE(sink.events().empty());
  EXPECT_TRUE(ignored("a.o"));
}

TEST_F(IgnoreTrackerTest, ProbesQuestionsAndClearsMayRunTogether) {
  files_.set(".gitignore", "*.o\n");
  files_.set("a/.gitignore", "!keep.o\n");
  std::atomic<bool> stop = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        probe("");
        probe("a");
        // Either answer may be right here, depending on the clears; run under the thread
        // sanitizer this shows that the maps are shared safely.
        (void)ignored("a/keep.o");
      }
    });
  }
  for (int i = 0; i < 200; ++i) trackers_.clear_ignore_tracker(kOrg, kRepo);
  // Must come before the joins, as the threads loop until they see it.
  stop = true;
  for (auto& th : threads) th.join();
  // The last clear may have come after the last probe of any thread, so both directories are
  // probed again to reach a known state. Then a/x.o falls through to the root's *.o, while
  // a/keep.o is kept by the rule in a/.
  probe("");
  probe("a");
  EXPECT_TRUE(ignored("a/x.o"));
  EXPECT_FALSE(ignored("a/keep.o"));
}

TEST_F(IgnoreTrackerTest, RepeatedProbesStillSeeAClearFromAnotherThread) {
  files_.set(".gitignore", "*.o\n");
  probe("");
  // The second probe repeats the first on the same thread, so anything remembered about it must
  // still give way to the clear below.
  probe("");
  ASSERT_TRUE(ignored("a.o"));
  // Joined at once, so the clear has finished before the next check.
  std::thread([&] { trackers_.clear_ignore_tracker(kOrg, kRepo); }).join();
  EXPECT_FALSE(ignored("a.o"));

  // The files changed meanwhile: the next probe of the same directory reads them again.
  files_.set(".gitignore", "*.tmp\n");
  probe("");
  EXPECT_EQ(files_.reads(".gitignore"), 2);
  EXPECT_FALSE(ignored("a.o"));
  EXPECT_TRUE(ignored("a.tmp"));
}

TEST(IgnoreTrackers, ANewSetOfTrackersStartsBlankEvenAtTheSameAddress) {
  FakeFiles files;
  files.set(".gitignore", "*.o\n");
  std::optional<IgnoreTrackers> trackers;
  trackers.emplace(nullptr);
  trackers->probe_ignore_files(kOrg, kRepo, "", files.reader());
  ASSERT_TRUE(trackers->is_ignored(kOrg, kRepo, "a.o", false));

  // The optional keeps its value in its own storage, so this destroys the first set and builds the
  // second at the same address. Anything remembered by address alone would wrongly pass for the
  // new set's state. Each set reads .gitignore once, which gives the 2 below.
  trackers.emplace(nullptr);
  EXPECT_FALSE(trackers->is_ignored(kOrg, kRepo, "a.o", false));
  trackers->probe_ignore_files(kOrg, kRepo, "", files.reader());
  EXPECT_EQ(files.reads(".gitignore"), 2);
}

}  // namespace
}  // namespace tulv::data
