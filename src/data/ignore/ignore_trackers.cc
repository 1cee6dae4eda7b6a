/*
 * Keeps one shared tracker per org and repo, fills it from the ignore files of probed directories,
 * and answers whether a path is ignored. Each thread remembers the last tracker it found, so
 * repeated calls for one repository skip the lock on the map. A memo counts only while its
 * instance and generation still agree, and removing a tracker raises the generation. is_ignored
 * reads no files, so a directory's own rules take part only once a probe has recorded them.
 */
#include "data/ignore/ignore_trackers.h"

#include <array>
#include <mutex>
#include <utility>

#include "data/ignore/global_ignore.h"
#include "data/ignore/utf8.h"
#include "util/log.h"

namespace tulv::data {

namespace {

// The order sets precedence, since the texts are joined in it and the last matching rule wins:
// "!a.log" in .tulvignore overrides "*.log" in .gitignore.
constexpr std::array<std::string_view, 2> kIgnoreFileNames = {".gitignore", ".tulvignore"};

// What one thread last found in one `IgnoreTrackers`: see `generation_`.
struct ThreadMemo {
  std::uint64_t instance = 0;  // 0: nothing remembered
  std::uint64_t generation = 0;
  std::string org;
  std::string repo;
  // A share, not a plain pointer: it keeps the tracker alive for the callers of `remembered`, and
  // may keep a removed one alive until this thread remembers another.
  std::shared_ptr<IgnoreTracker> tracker;
  // Belongs to `tracker` and must be reset whenever that changes. It needs no recheck otherwise,
  // because a tracker never forgets a probed directory.
  bool has_probed_dir = false;
  std::string probed_dir;
};

// One memo serves all instances on a thread, so alternating between two repositories replaces it
// each time.
ThreadMemo& thread_memo() {
  thread_local ThreadMemo memo;
  return memo;
}

// Starts at 1 because 0 marks an empty memo. Numbers rather than addresses identify instances, so
// a new object at a reused address cannot match an old memo. Relaxed order is enough, as only
// uniqueness matters.
std::atomic<std::uint64_t> g_next_instance{1};

// An empty `dir` adds no separator, so the repository root gives ".gitignore" and "src" gives
// "src/.gitignore".
std::string join_path(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path.append(dir).append("/").append(name);
  return path;
}

}  // namespace

IgnoreTrackers::IgnoreTrackers(std::shared_ptr<const IgnoreMatcher> global_rules)
    : instance_(g_next_instance.fetch_add(1, std::memory_order_relaxed)),
      global_rules_(std::move(global_rules)) {}

IgnoreTrackers::Found IgnoreTrackers::find(std::string_view org, std::string_view repo) const {
  std::shared_lock lock(mu_);
  Found found;
  // Read under the same lock as the map, so it belongs to the tracker found. Read after unlocking,
  // it could already include a removal, and the removed tracker would be remembered as current.
  found.generation = generation_.load(std::memory_order_relaxed);
  if (const auto it = trackers_.find(RepoKeyRef{org, repo}); it != trackers_.end()) {
    found.tracker = it->second;
  }
  return found;
}

// The returned pointer is owned by this thread's memo and holds only until the thread remembers
// another tracker. A null `probed_dir` asks for the repository alone; otherwise that directory
// must also be the one last seen as probed.
IgnoreTracker* IgnoreTrackers::remembered(std::string_view org, std::string_view repo,
                                          const std::string_view* probed_dir) const {
  const ThreadMemo& memo = thread_memo();
  if (memo.instance != instance_ ||
      memo.generation != generation_.load(std::memory_order_acquire) || memo.org != org ||
      memo.repo != repo) {
    return nullptr;
  }
  if (probed_dir && (!memo.has_probed_dir || memo.probed_dir != *probed_dir)) return nullptr;
  return memo.tracker.get();
}

void IgnoreTrackers::remember(std::string_view org, std::string_view repo,
                              const Found& found) const {
  ThreadMemo& memo = thread_memo();
  if (memo.instance != instance_ || memo.org != org || memo.repo != repo) {
    memo.org.assign(org);
    memo.repo.assign(repo);
  }
  memo.instance = instance_;
  memo.generation = found.generation;
  // A removal elsewhere changes the generation but not this repository's tracker. The memo then
  // takes the new generation and keeps its probed directory.
  if (memo.tracker != found.tracker) {
    memo.has_probed_dir = false;
    // The tracker let go here may be the last share of a removed one: no lock is held.
    memo.tracker = found.tracker;
  }
}

// Call only after this thread's memo holds the tracker in which `dir_path` was found probed, as
// the directory is stored without its repository.
void IgnoreTrackers::remember_probed(std::string_view dir_path) const {
  ThreadMemo& memo = thread_memo();
  memo.has_probed_dir = true;
  memo.probed_dir.assign(dir_path);
}

std::shared_ptr<const IgnoreMatcher> IgnoreTrackers::load_global_rules(
    std::optional<std::string_view> rules_text) {
  std::shared_ptr<const IgnoreMatcher> rules;
  // An absent text disables the global rules, while an empty text still compiles the guard rule
  // and reports a count of 1.
  if (rules_text) rules = compile_global_ignore(*rules_text);
  TULV_INFO(kIgnoreLogTarget, "compiled global tulvignore matcher",
            {"rule_count", rules ? rules->rule_count() : std::uint64_t{0}},
            {"enabled", rules != nullptr});
  return rules;
}

std::shared_ptr<IgnoreTracker> IgnoreTrackers::get_or_create_ignore_tracker(std::string_view org,
                                                                            std::string_view repo) {
  // Every lookup inside a repository comes here: the span's fields are only built when someone
  // listens at its level.
  std::optional<log::SpanEnter> entered;
  if (log::enabled(log::Level::Debug)) {
    entered.emplace(log::Span::create(log::Level::Debug, "TulvData::get_or_create_ignore_tracker",
                                      kIgnoreLogTarget, {{"org", org}, {"repo", repo}})
                        .enter());
  }
  if (remembered(org, repo)) return thread_memo().tracker;
  Found found = find(org, repo);
  if (!found.tracker) {
    // Built before the exclusive lock is taken, to keep that section short. If another thread
    // inserted first, `fresh` is simply dropped, after the lock is released because it was
    // declared earlier.
    auto fresh = std::make_shared<IgnoreTracker>(global_rules_);
    std::unique_lock lock(mu_);
    // Another task may have made one meanwhile: there is never more than one per repository.
    found.generation = generation_.load(std::memory_order_relaxed);
    auto it = trackers_.find(RepoKeyRef{org, repo});
    if (it == trackers_.end()) it = trackers_.emplace(RepoKey(org, repo), std::move(fresh)).first;
    found.tracker = it->second;
  }
  remember(org, repo, found);
  // The explicit move avoids a reference count change: `found.tracker` is a member, so a plain
  // return would copy it.
  return std::move(found.tracker);
}

std::shared_ptr<IgnoreTracker> IgnoreTrackers::find_ignore_tracker(std::string_view org,
                                                                   std::string_view repo) const {
  if (remembered(org, repo)) return thread_memo().tracker;
  Found found = find(org, repo);
  // A miss is not remembered. Creating a tracker does not raise the generation, so a remembered
  // miss would outlive the creation.
  if (found.tracker) remember(org, repo, found);
  return std::move(found.tracker);
}

void IgnoreTrackers::clear_ignore_tracker(std::string_view org, std::string_view repo) {
  const auto span = log::Span::create(log::Level::Debug, "TulvData::clear_ignore_tracker",
                                      kIgnoreLogTarget, {{"org", org}, {"repo", repo}});
  const auto entered = span.enter();
  std::shared_ptr<IgnoreTracker> removed;
  {
    std::unique_lock lock(mu_);
    if (auto it = trackers_.find(RepoKeyRef{org, repo}); it != trackers_.end()) {
      // Moved out before the erase so that the last share, and the rules it holds, are not freed
      // under the lock.
      removed = std::move(it->second);
      trackers_.erase(it);
      // Raised only when something was removed, so a call for an unknown repository leaves the
      // memos valid. The release pairs with the acquire in `remembered`.
      generation_.fetch_add(1, std::memory_order_release);
    }
  }
  // `removed` is released here, outside the lock.
}

// Reads the ignore files of one directory and records their joined rules in the tracker. No lock
// is held while reading, so two threads may probe the same directory at once; finish_probe drops
// whatever arrives after a complete result.
void IgnoreTrackers::probe_ignore_files(std::string_view org, std::string_view repo,
                                        std::string_view dir_path,
                                        const IgnoreFileReader& read_file) {
  // Every lookup and listing inside a repository probes its directory; after the first, a probe
  // is two map lookups with borrowed keys, and the span's fields are only built when someone
  // listens at its level.
  std::optional<log::SpanEnter> entered;
  if (log::enabled(log::Level::Debug)) {
    entered.emplace(log::Span::create(log::Level::Debug, "TulvData::probe_ignore_files",
                                      kIgnoreLogTarget,
                                      {{"org", org}, {"repo", repo}, {"dir_path", dir_path}})
                        .enter());
  }
  if (remembered(org, repo, &dir_path)) return;
  const std::shared_ptr<IgnoreTracker> tracker = get_or_create_ignore_tracker(org, repo);
  if (tracker->is_probed(dir_path)) {
    // `get_or_create_ignore_tracker` remembered this tracker on this thread.
    remember_probed(dir_path);
    return;
  }
  const std::string dir(dir_path);

  std::string text;
  bool complete = true;
  for (const std::string_view name : kIgnoreFileNames) {
    auto read = read_file(org, repo, join_path(dir, name));
    if (!read) {
      TULV_WARN(kIgnoreLogTarget, "failed to read ignore blob", {"err", log::debug(read.error())},
                {"name", name}, {"dir_path", dir});
      // The other file is still used, but the directory stays unprobed and the next probe reads
      // both again.
      complete = false;
      continue;
    }
    // A file that does not exist leaves `complete` true, so a directory without ignore files is
    // also marked probed and not read again.
    if (!*read) continue;
    if (auto bad = utf8_error(**read)) {
      TULV_WARN(kIgnoreLogTarget, "non-utf8 ignore blob, skipping", {"err", log::debug(*bad)},
                {"name", name}, {"dir_path", dir});
      // Unlike a failed read, this leaves `complete` set: the blob was read, and its rules are
      // left out for good.
      continue;
    }
    // Keeps the last line of one file apart from the first of the next; "*.o" and "*.a" would
    // otherwise join into "*.o*.a". A doubled newline only adds a blank line.
    if (!text.empty()) text.push_back('\n');
    text.append(**read);
  }

  std::shared_ptr<const IgnoreMatcher> rules;
  if (!text.empty()) {
    TULV_DEBUG(kIgnoreLogTarget, "loaded per-dir ignore rules", {"dir_path", dir},
               {"bytes", static_cast<std::uint64_t>(text.size())});
    rules = compile_dir_ignore(dir, text);
  }
  // The memo is not updated here. The next probe on this thread finds the directory in the tracker
  // and remembers it then.
  tracker->finish_probe(dir, std::move(rules), complete);
}

bool IgnoreTrackers::is_ignored(std::string_view org, std::string_view repo, std::string_view path,
                                bool is_dir) const {
  // Asked for every entry the inode layer touches: the span's fields are only built when
  // someone listens at its level.
  std::optional<log::SpanEnter> entered;
  if (log::enabled(log::Level::Debug)) {
    entered.emplace(
        log::Span::create(log::Level::Debug, "TulvData::is_ignored", kIgnoreLogTarget,
                          {{"org", org}, {"repo", repo}, {"path", path}, {"is_dir", is_dir}})
            .enter());
  }
  // The plain pointer is enough here, because the tracker's is_ignored does not touch the memo
  // that owns it.
  if (const IgnoreTracker* tracker = remembered(org, repo))
    return tracker->is_ignored(path, is_dir);
  const std::shared_ptr<IgnoreTracker> tracker = find_ignore_tracker(org, repo);
  // Without a tracker the answer is false and the global rules are not asked, since they are
  // reached through the tracker.
  return tracker && tracker->is_ignored(path, is_dir);
}

std::shared_ptr<const IgnoreMatcher> compile_dir_ignore(std::string_view dir_path,
                                                        std::string_view rules_text) {
  // The root ties anchored rules to this directory: for "src", the rule "/a.o" matches
  // "/tulv/src/a.o" but not "/tulv/a.o".
  IgnoreMatcherBuilder builder(ignore_root(dir_path));
  while (!rules_text.empty()) {
    const std::size_t end = rules_text.find('\n');
    std::string_view line = rules_text.substr(0, end);
    rules_text = end == std::string_view::npos ? std::string_view() : rules_text.substr(end + 1);
    // The "\r" is cut from a final line without "\n" too, where add_ignore_lines would keep it as
    // part of the pattern.
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A refused line is left out without an event: only the global rules report them.
    (void)builder.add_line(line);
  }
  auto built = std::move(builder).build();
  if (!built) return nullptr;
  return std::make_shared<const IgnoreMatcher>(std::move(*built));
}

}  // namespace tulv::data
