/*
 * Turns the hint paths of a commit advance into watch events, or into one recursive event for the
 * whole repository, and sends them on a channel.
 */
#include "sync/watch_events.h"

#include <map>
#include <string>
#include <utility>

#include "inode/repo_location.h"
#include "sync/realtime_hint_path.h"

namespace tulv::sync {

inode::WatchEvent repo_watch_event(std::string_view org, std::string_view repo) {
  return inode::WatchEvent{inode::join_repo_path(org, repo, ""), true};
}

std::vector<inode::WatchEvent> build_watch_events(std::string_view org, std::string_view repo,
                                                  const InvalidationHints* hints) {
  if (hints == nullptr || hints->paths().empty() || hints->overflowed()) {
    return {repo_watch_event(org, repo)};
  }
  // The keys are views into the strings `hints` holds, so no path is copied until the events are
  // built.
  std::map<std::string_view, bool> paths;
  for (const auto& [path, recursive] : hints->paths()) {
    const std::string_view inside = strip_leading_slashes(path);
    // One such path drops the events gathered so far, since the repository's event covers them.
    if (has_dot_component(inside)) return {repo_watch_event(org, repo)};
    // The repository root itself stands for everything in it.
    const bool flag = inside.empty() || recursive;
    auto [it, inserted] = paths.emplace(inside, flag);
    // "/a" not recursive and "a" recursive share the key "a"; the merged event is recursive
    // whichever comes first.
    if (!inserted) it->second = it->second || flag;
  }
  std::vector<inode::WatchEvent> events;
  events.reserve(paths.size());
  for (const auto& [inside, recursive] : paths) {
    events.push_back(inode::WatchEvent{inode::join_repo_path(org, repo, inside), recursive});
  }
  return events;
}

void publish_watch_events(util::Broadcast<inode::WatchEvent>& channel,
                          std::vector<inode::WatchEvent> events) {
  for (inode::WatchEvent& event : events) channel.send(std::move(event));
}

}  // namespace tulv::sync
