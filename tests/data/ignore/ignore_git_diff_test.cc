// Compares the ignore decisions with those of the real git on generated rule sets and trees.
//
// Each scenario (one seed) makes a small tree of directories and files in a scratch work tree,
// gives some directories an ignore text (written for git as that directory's .gitignore, and
// served to the tracker as its ".gitignore" and ".tulvignore" halves), and a global text
// (given to git as core.excludesFile, with the guard rule appended). One `git check-ignore`
// run per scenario answers for every path, naming the rule that decided.
//
// Two comparisons per path:
//   1. Rule by rule: our matchers, composed the way git composes them (an excluded parent
//      directory decides first, top down; then the path itself, deepest rules first, global
//      last), must name exactly the rule git names, or none when git names none.
//   2. The tracker's answer must equal git's, except for the differences listed below.
//
// Intended differences from git:
//   - Re-inclusion below an excluded directory. git never looks inside an excluded directory,
//     so a "!" rule cannot bring back a path below it. Our tracker asks each directory's rules
//     about the path itself first and then about its parents, nearest directory first, and the
//     first rule that matches decides: a "!" rule for the path (or for a nearer parent, or in a
//     nearer directory) keeps it. Such a path is ignored by git and kept by us, and the rule
//     that kept it is a "!" rule; every other disagreement is a fault.
//   - The global rules text keeps a "\r" at the end of a final line that has no "\n" (git drops
//     it). The git side gets that "\r" as the one-byte class "[\r]", which git leaves alone.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "data/default_ignore_rules.h"
#include "data/ignore/global_ignore.h"
#include "data/ignore/ignore_matcher.h"
#include "data/ignore/ignore_trackers.h"

namespace tulv::data {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOrg = "org";
constexpr std::string_view kRepo = "repo";
constexpr int kScenarios = 90;

// Names of entries: a few common ones, so that paths often meet the patterns made of them, and
// many rarer ones, some with bytes that patterns treat specially.
const std::vector<std::string> kCommonNames = {"a", "b", "ab", "x.o", "build"};
const std::vector<std::string> kNames = {
    "a",        "b",
    "ab",       "foo",
    "bar",      "x.o",
    "x.log",    "keep.log",
    "build",    "out",
    "core",     "core.12",
    "core.x",   ".DS_Store",
    "#a#",      ".#a",
    "a~",       ".a.swp",
    ".a.swz",   "Thumbs.db",
    ".idea",    "workspace.xml",
    ".direnv",  ".hg",
    "A.LOG",    "a b",
    "a ",       " a",
    "[ab]",     "a*",
    "a?",       "!a",
    "#b",       "a\\b",
    "x\r",      ".tulvignore",
    "shelf",    "._x",
    "\xc3\xa9", "9",
    "-",        ".Trash-1",
};

const std::vector<std::string> kCommonTokens = {"a",   "b",  "*",    "?",   "a?b",
                                                "a*b", "**", "[ab]", "x.o", "*.o"};
const std::vector<std::string> kPatternTokens = {
    "a",
    "b",
    "ab",
    "foo",
    "build",
    "out",
    "x.o",
    "*",
    "?",
    "*.o",
    "*.log",
    "x.*",
    "[ab]",
    "[!a]*",
    "[a-c]",
    "[^b]",
    "[[:alpha:]]*",
    "[[:digit:]]",
    "[]a]",
    "**",
    "**",
    "core.[0-9]*",
    "\\#*#",
    ".\\#*",
    "\\!a",
    "a\\ b",
    "[",
    "[ab",
    "a\\*",
    "[[:bogus:]]",
    "*~",
    ".*.sw[a-p]",
    "keep.log",
    "A.LOG",
    "*.LOG",
    ".idea",
    "workspace.xml",
    "a?",
    "\\[ab]",
    "a[ ]b",
    "*.swp",
    "x\\",
    "\xc3\xa9",
    "[a-]",
    "[!]a-]",
    "a**",
    "**b",
    "[[:space:]]a",
    "-",
    // Tokens that let one glob byte face a "/" of the path.
    "a?b",
    "a*b",
    "a[!x]b",
    "a[/]b",
    "**/b",
    "a/**",
    "a/**/b",
    "*/b",
    "a/*",
    "a**b",
    "a/**/**/b",
    "a\\/b",
};

struct Tree {
  std::set<std::string> dirs;   // repository-relative, without the root
  std::set<std::string> files;  // repository-relative
};

struct Scenario {
  std::uint64_t seed;
  Tree tree;
  // Per directory: the ".gitignore" and ".tulvignore" halves (either may be absent).
  std::map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>> dirs;
  std::optional<std::string> global;
};

class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  template <typename T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }
  const std::string& name() { return chance(50) ? pick(kCommonNames) : pick(kNames); }

  // A pattern made from a path below the rules' directory, with some of its bytes and
  // components turned into globs, so that it meets the tree's paths often and nearly.
  std::string derived_line(const std::vector<std::string>& below_dir) {
    std::vector<std::string> parts;
    std::string p = pick(below_dir);
    for (std::size_t start = 0;;) {
      const std::size_t slash = p.find('/', start);
      parts.push_back(p.substr(start, slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    // A tail of the components, or all of them anchored.
    const bool anchored = chance(40);
    const std::size_t first = anchored ? 0 : below(parts.size());
    std::string s = chance(30) ? "!" : "";
    if (anchored && (parts.size() == 1 || chance(50))) s += "/";
    for (std::size_t i = first; i < parts.size(); ++i) {
      if (i > first) {
        // Now and then a glob byte stands where the path has its separator.
        s += chance(85) ? "/" : pick(std::vector<std::string>{"?", "*", "[/]", "[!x]", "**"});
      }
      std::string c = parts[i];
      switch (below(10)) {
        case 0:
          c = "*";
          break;
        case 1:
          c = "**";
          break;
        case 2:
          if (!c.empty()) c[below(c.size())] = '?';
          break;
        case 3:
          if (!c.empty()) c = c.substr(0, below(c.size())) + "*";
          break;
        case 4:
          if (!c.empty()) {
            const std::size_t k = below(c.size());
            c = c.substr(0, k) + pick(std::vector<std::string>{"[", "[!", "[^"}) + c[k] +
                pick(std::vector<std::string>{"]", "x]", "-z]", "]"}) + c.substr(k + 1);
          }
          break;
        case 5:
          c = "*" + c.substr(c.size() / 2);
          break;
        default:
          break;
      }
      s += c;
    }
    if (chance(25)) s += "/";
    if (chance(10)) s += "**";
    return s;
  }

  std::string line() {
    if (!below_dir_.empty() && chance(50)) return derived_line(below_dir_);
    switch (below(14)) {
      case 0:
        return "";
      case 1:
        return "# a comment";
      case 2:
        return chance(50) ? "   " : "!";
      default:
        break;
    }
    std::string s;
    if (chance(25)) s += "!";
    if (chance(8)) s += "\\";  // "\!..." or "\#..." style escapes, or a stray one
    if (chance(20)) s += "/";
    const std::size_t parts = 1 + (chance(35) ? below(3) + 1 : 0);
    for (std::size_t i = 0; i < parts; ++i) {
      if (i) s += "/";
      s += chance(50) ? pick(kCommonTokens) : pick(kPatternTokens);
    }
    if (chance(20)) s += "/";
    if (chance(10)) s += pick(std::vector<std::string>{" ", "  ", "\\ ", "\\  ", " \\ "});
    return s;
  }

  // Lines joined by "\n" or "\r\n", with or without a final line end.
  std::string text(std::size_t max_lines, bool allow_final_cr,
                   std::vector<std::string> below_dir = {}) {
    below_dir_ = std::move(below_dir);
    const std::size_t n = below(max_lines + 1);
    const bool crlf = chance(20);
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      out += line();
      if (i + 1 < n || chance(70)) out += crlf ? "\r\n" : "\n";
    }
    if (allow_final_cr && chance(10)) {
      // A final line without "\n" that ends in "\r".
      if (!out.empty() && !out.ends_with('\n')) out += "\n";
      out += pick(std::vector<std::string>{"x", "*", "a*", "!x", "/x"}) + "\r";
    }
    return out;
  }

  Scenario scenario(std::uint64_t seed) {
    Scenario sc;
    sc.seed = seed;
    std::vector<std::string> dirs = {""};
    const std::size_t ndirs = 4 + below(12);
    for (std::size_t i = 0; i < ndirs; ++i) {
      const std::string& parent = pick(dirs);
      if (std::count(parent.begin(), parent.end(), '/') >= 4) continue;
      std::string d = parent.empty() ? name() : parent + "/" + name();
      if (sc.tree.dirs.contains(d)) continue;
      sc.tree.dirs.insert(d);
      dirs.push_back(d);
    }
    const std::size_t nfiles = 16 + below(32);
    for (std::size_t i = 0; i < nfiles; ++i) {
      const std::string& parent = pick(dirs);
      std::string f = parent.empty() ? name() : parent + "/" + name();
      if (sc.tree.dirs.contains(f)) continue;
      sc.tree.files.insert(f);
    }
    std::vector<std::string> all(sc.tree.dirs.begin(), sc.tree.dirs.end());
    all.insert(all.end(), sc.tree.files.begin(), sc.tree.files.end());
    for (const std::string& d : dirs) {
      if (!chance(d.empty() ? 80 : 40)) continue;
      std::vector<std::string> below_d;
      for (const auto& p : all) {
        if (d.empty()) {
          below_d.push_back(p);
        } else if (p.size() > d.size() && p.starts_with(d) && p[d.size()] == '/') {
          below_d.push_back(p.substr(d.size() + 1));
        }
      }
      std::optional<std::string> git, tulv;
      if (chance(70))
        git = chance(5) ? std::string(default_ignore_rules()) : text(6, false, below_d);
      if (chance(40)) tulv = text(4, false, below_d);
      if (!git && !tulv) continue;
      sc.dirs[d] = {git, tulv};
    }
    switch (below(4)) {
      case 0:
        break;
      case 1:
        sc.global = std::string(default_ignore_rules());
        break;
      case 2:
        sc.global = std::string(default_ignore_rules()) + text(5, true, all);
        break;
      default:
        sc.global = text(8, true, all);
        break;
    }
    return sc;
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> below_dir_;  // paths below the directory whose text is being made
};

// A decision as git reports it: the file the rule came from and its line, or nothing.
struct GitRule {
  std::string source;
  int line = 0;
  friend bool operator==(const GitRule&, const GitRule&) = default;
};

std::string describe(const std::optional<GitRule>& r) {
  if (!r) return "(none)";
  return r->source + ":" + std::to_string(r->line);
}

std::string printable(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// What the tracker is given for one directory: the halves joined as probing joins them.
std::optional<std::string> joined(const std::optional<std::string>& git,
                                  const std::optional<std::string>& tulv) {
  std::string text;
  for (const auto* half : {&git, &tulv}) {
    if (!*half || (*half)->empty()) continue;
    if (!text.empty()) text += "\n";
    text += **half;
  }
  if (text.empty()) return std::nullopt;
  return text;
}

class GitRepo {
 public:
  GitRepo() {
    std::string tmpl = (fs::temp_directory_path() / "tulv-ignore-diff-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return;
    base_ = tmpl;
    work_ = base_ / "work";
    fs::create_directories(work_);
    fs::create_directories(base_ / "home");
    ok_ = git({"init", "-q", "."}) == 0;
  }
  ~GitRepo() {
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }
  bool ok() const { return ok_; }
  const fs::path& base() const { return base_; }
  const fs::path& work() const { return work_; }

  // Runs git in the work tree with stdin and stdout redirected to files, without a shell:
  // process start-up dominates the cost of this test. Returns git's exit status, or -1.
  int git(const std::vector<std::string>& args, const std::string& in = "/dev/null",
          const std::string& out = "/dev/null") const {
    std::vector<std::string> argv = {"git", "-C", work_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // A clean environment: no user or system configuration can change the answers.
    const std::string home = (base_ / "home").string();
    std::vector<std::string> env = {"HOME=" + home, "XDG_CONFIG_HOME=" + home,
                                    "GIT_CONFIG_NOSYSTEM=1", "LC_ALL=C"};
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "git", &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  void reset_tree() {
    for (const auto& entry : fs::directory_iterator(work_)) {
      if (entry.path().filename() != ".git") fs::remove_all(entry.path());
    }
  }

 private:
  fs::path base_;
  fs::path work_;
  bool ok_ = false;
};

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The global text as git must see it to mean what ours means (see the header).
std::string global_for_git(const std::string& text) {
  std::string out = text;
  if (!out.empty() && !out.ends_with('\n')) {
    if (out.ends_with('\r')) {
      out.pop_back();
      out += "[\r]";
    }
    out += "\n";
  }
  return out + "!.tulvignore\n";
}

struct Outcome {
  std::optional<GitRule> rule;
  bool negated = false;
};

// Our rule lookup composed the way git composes it.
Outcome git_composition(const IgnoreTracker& tracker, const std::string& global_source,
                        const std::string& path, bool is_dir) {
  // The deciding rule for `p` itself: directory rules from the deepest enclosing directory up,
  // then the global rules.
  auto own = [&](const std::string& p, bool dir) -> Outcome {
    std::string_view d = p;
    for (;;) {
      const std::size_t slash = d.rfind('/');
      d = slash == std::string_view::npos ? std::string_view() : d.substr(0, slash);
      if (auto m = tracker.dir_rules(d)) {
        const std::string_view rel =
            d.empty() ? std::string_view(p) : std::string_view(p).substr(d.size() + 1);
        const auto r = m->match_relative(rel, dir);
        if (r.rule) {
          const std::string source = d.empty() ? ".gitignore" : std::string(d) + "/.gitignore";
          return {GitRule{source, static_cast<int>(r.rule->line)}, r.rule->negated};
        }
      }
      if (d.empty()) break;
    }
    if (const auto& g = tracker.global_rules()) {
      const auto r = g->match_relative(p, dir);
      if (r.rule) return {GitRule{global_source, static_cast<int>(r.rule->line)}, r.rule->negated};
    }
    return {};
  };
  for (std::size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const Outcome parent = own(path.substr(0, slash), true);
    if (parent.rule && !parent.negated) return parent;
  }
  return own(path, is_dir);
}

// The rule that decides in the tracker's order, for naming it when answers differ.
Outcome tracker_composition(const IgnoreTracker& tracker, const std::string& global_source,
                            const std::string& path, bool is_dir) {
  const std::string candidate = ignore_candidate(path);
  std::string_view d = path;
  for (;;) {
    const std::size_t slash = d.rfind('/');
    d = slash == std::string_view::npos ? std::string_view() : d.substr(0, slash);
    if (auto m = tracker.dir_rules(d)) {
      const auto r = m->match_path_or_any_parent(candidate, is_dir);
      if (r.rule) {
        const std::string source = d.empty() ? ".gitignore" : std::string(d) + "/.gitignore";
        return {GitRule{source, static_cast<int>(r.rule->line)}, r.rule->negated};
      }
    }
    if (d.empty()) break;
  }
  if (const auto& g = tracker.global_rules()) {
    const auto r = g->match_path_or_any_parent(candidate, is_dir);
    if (r.rule) return {GitRule{global_source, static_cast<int>(r.rule->line)}, r.rule->negated};
  }
  return {};
}

TEST(IgnoreAgainstGit, GeneratedRuleSetsDecideAsGitDoes) {
  GitRepo repo;
  if (!repo.ok()) GTEST_SKIP() << "git is not installed, or no scratch repository could be made";

  std::uint64_t base_seed = 0x5eed1e5ULL;
  if (const char* s = std::getenv("TULV_IGNORE_DIFF_SEED"))
    base_seed = std::strtoull(s, nullptr, 0);
  const std::string global_path = (repo.base() / "global_excludes").string();
  const std::string queries_path = (repo.base() / "queries").string();
  const std::string answers_path = (repo.base() / "answers").string();

  std::size_t cases = 0;
  std::size_t reincluded = 0;
  int failures = 0;
  for (int i = 0; i < kScenarios && failures < 20; ++i) {
    const std::uint64_t seed = base_seed + static_cast<std::uint64_t>(i);
    Gen gen(seed);
    const Scenario sc = gen.scenario(seed);

    repo.reset_tree();
    for (const auto& d : sc.tree.dirs) fs::create_directories(repo.work() / d);
    for (const auto& f : sc.tree.files) write_file(repo.work() / f, "");
    std::map<std::string, std::string> texts;  // by directory, as probing joins them
    for (const auto& [d, halves] : sc.dirs) {
      if (auto t = joined(halves.first, halves.second)) {
        texts[d] = *t;
        write_file(repo.work() / d / ".gitignore", *t);
      }
    }
    write_file(global_path, sc.global ? global_for_git(*sc.global) : std::string());

    // The paths to ask about, each with its kind.
    std::vector<std::pair<std::string, bool>> paths;
    for (const auto& d : sc.tree.dirs) paths.emplace_back(d, true);
    for (const auto& f : sc.tree.files) paths.emplace_back(f, false);
    for (const auto& [d, t] : texts)
      paths.emplace_back(d.empty() ? ".gitignore" : d + "/.gitignore", false);
    std::string queries;
    for (const auto& [p, dir] : paths) queries += p + '\0';
    write_file(queries_path, queries);
    const int rc = repo.git({"-c", "core.excludesFile=" + global_path, "check-ignore", "--no-index",
                             "-v", "-n", "-z", "--stdin"},
                            queries_path, answers_path);
    ASSERT_TRUE(rc == 0 || rc == 1) << "git check-ignore failed (" << rc << "), seed " << seed;
    const std::string answers = read_file(answers_path);
    std::vector<std::string> fields;
    for (std::size_t start = 0; start < answers.size();) {
      const std::size_t end = answers.find('\0', start);
      if (end == std::string::npos) break;
      fields.push_back(answers.substr(start, end - start));
      start = end + 1;
    }
    ASSERT_EQ(fields.size(), 4 * paths.size()) << "unexpected git output, seed " << seed;

    // Our side: global rules, one probe per directory, then the questions.
    IgnoreTrackers trackers(sc.global ? compile_global_ignore(*sc.global) : nullptr);
    const IgnoreFileReader reader =
        [&](std::string_view, std::string_view,
            std::string_view path) -> std::expected<std::optional<std::string>, std::string> {
      const std::string p(path);
      const std::size_t slash = p.rfind('/');
      const std::string dir = slash == std::string::npos ? "" : p.substr(0, slash);
      const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
      const auto it = sc.dirs.find(dir);
      if (it == sc.dirs.end()) return std::nullopt;
      return name == ".gitignore" ? it->second.first : it->second.second;
    };
    trackers.probe_ignore_files(kOrg, kRepo, "", reader);
    for (const auto& d : sc.tree.dirs) trackers.probe_ignore_files(kOrg, kRepo, d, reader);
    const auto tracker = trackers.find_ignore_tracker(kOrg, kRepo);
    ASSERT_NE(tracker, nullptr);

    for (std::size_t k = 0; k < paths.size(); ++k) {
      const auto& [path, is_dir] = paths[k];
      ++cases;
      std::optional<GitRule> git_rule;
      if (!fields[4 * k].empty()) git_rule = GitRule{fields[4 * k], std::stoi(fields[4 * k + 1])};
      const bool git_ignored = git_rule && !fields[4 * k + 2].starts_with('!');
      const Outcome model = git_composition(*tracker, global_path, path, is_dir);
      const bool ours = trackers.is_ignored(kOrg, kRepo, path, is_dir);
      const Outcome decider = tracker_composition(*tracker, global_path, path, is_dir);

      std::string why;
      if (model.rule != git_rule) {
        why = "git names rule " + describe(git_rule) + " (" + printable(fields[4 * k + 2]) +
              "), ours names " + describe(model.rule);
      } else if (ours != (decider.rule && !decider.negated)) {
        why = "tracker answer disagrees with its own deciding rule " + describe(decider.rule);
      } else if (ours != git_ignored) {
        if (!ours && git_ignored && decider.rule && decider.negated) {
          ++reincluded;
        } else {
          why = std::string("git says ") + (git_ignored ? "ignored" : "not ignored") +
                ", ours says " + (ours ? "ignored" : "not ignored") + " by " +
                describe(decider.rule);
        }
      }
      if (!why.empty()) {
        ++failures;
        std::string rules;
        for (const auto& [d, t] : texts) rules += "\n  [" + d + "/] " + printable(t);
        ADD_FAILURE() << "seed " << seed << ": " << (is_dir ? "directory " : "file ")
                      << printable(path) << ": " << why << "\nrules:" << rules
                      << "\nglobal: " << (sc.global ? printable(*sc.global) : "(none)");
      }
    }
  }
  EXPECT_GT(cases, 3000u);
  // The intended difference shows up, but stays the exception.
  EXPECT_GT(reincluded, 0u);
  EXPECT_LT(reincluded * 10, cases);
  RecordProperty("cases", static_cast<int>(cases));
  RecordProperty("reincluded", static_cast<int>(reincluded));
}

}  // namespace
}  // namespace tulv::data
