// The walks that place an inode in its organisation and repository.

#include "inode/repo_location.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "inode/ll_log.h"
#include "inode/tulv_ll.h"

namespace tulv::inode {

namespace {

void push(std::string& text, std::string_view part) {
  if (!part.empty() && part.front() == '/') {
    text = part;
    return;
  }
  if (!text.empty() && text.back() != '/') text.push_back('/');
  text.append(part);
}

struct Link {
  std::optional<Ino> parent;
  std::string name;
  std::optional<InodeBacking> backing;  // of the walk's first record, when asked for
};

}  // namespace

std::string join_repo_path(std::string_view org, std::string_view repo, std::string_view path) {
  std::string text = "/";
  push(text, org);
  push(text, repo);
  if (!path.empty()) push(text, path);
  return text;
}

std::string child_path(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir).push_back('/');
  out.append(name);
  return out;
}

std::pair<std::string_view, std::string_view> split_child_path(std::string_view path) {
  const std::size_t cut = path.rfind('/');
  if (cut == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, cut), path.substr(cut + 1)};
}

std::expected<RepoLocation, FsError> TulvLL::resolve_repo_location(Ino ino) const {
  return locate(ino, nullptr);
}

std::expected<RepoLocation, FsError> TulvLL::locate(Ino ino, InodeBacking* backing,
                                                    std::uint64_t* tree_seq, bool with_path) const {
  auto span = enter_debug_span([&] {
    return log::Span::create(log::Level::Debug, "TulvLL::resolve_repo_location", kLlTarget,
                             {{"addr", ino}});
  });
  std::vector<std::string> names;
  Ino current = ino;
  for (std::uint32_t steps = 0; steps < kMaxParentWalkDepth; ++steps) {
    const bool first = steps == 0 && backing != nullptr;
    auto link = table_->itable().with(current, [&](const InodeRecord& r) {
      if (first && tree_seq != nullptr) *tree_seq = r.tree_seq;
      // Without the path only the repository root's name is wanted.
      const bool named = with_path || (r.attr.parent && table_->orgs().is_org(*r.attr.parent));
      return Link{r.attr.parent, named ? r.name : std::string(),
                  first ? std::optional(r.backing) : std::nullopt};
    });
    if (!link) {
      // A repository root's record can go while directories below it stay loaded (pinned), and
      // it keeps its number for when it loads again: the number alone places the walk.
      auto root = steps == 0 ? std::nullopt : evicted_repo_root(current);
      if (!root && steps == 0) {
        return std::unexpected(FsError::internal("itable lookup failed on active inode"));
      }
      // Any other directory above goes only in a reset (or an invalidation) of the repository,
      // which detaches what a call still holds and evicts its directories once their pins are
      // let go: the inode has lost its place, as a detached one has.
      if (!root) return std::unexpected(FsError::Stale{ino});
      link = Link{root->first, std::move(root->second), std::nullopt};
    }
    if (link->backing) *backing = std::move(*link->backing);
    if (!link->parent) {
      return std::unexpected(
          FsError::internal("walk-up reached None parent on repo-interior inode"));
    }
    if (const std::string* org = table_->orgs().find_name(*link->parent)) {
      RepoLocation location{*org, std::move(link->name), {}};
      std::size_t length = 0;
      for (const auto& n : names) length += n.size() + 1;
      location.path.reserve(length);
      for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!location.path.empty()) location.path.push_back('/');
        location.path.append(*it);
      }
      return location;
    }
    if (with_path) names.push_back(std::move(link->name));
    current = *link->parent;
  }
  TULV_ERROR(kLlTarget, "parent chain exceeded MAX_PARENT_WALK_DEPTH", {"addr", ino});
  return std::unexpected(FsError::internal(
      fmt::format("parent chain exceeded MAX_PARENT_WALK_DEPTH for inode {}", ino)));
}

std::optional<std::pair<Ino, std::string>> TulvLL::evicted_repo_root(Ino ino) const {
  for (const ChildKey& key : table_->children().keys()) {
    if (table_->orgs().is_org(key.parent) && table_->children().get(key) == ino) {
      return std::pair(key.parent, key.name);
    }
  }
  return std::nullopt;
}

std::expected<std::pair<std::string, std::string>, FsError> TulvLL::resolve_org_repo(
    Ino ino) const {
  auto span = enter_debug_span([&] {
    return log::Span::create(log::Level::Debug, "TulvLL::resolve_org_repo", kLlTarget,
                             {{"addr", ino}});
  });
  auto location = resolve_repo_location(ino);
  if (!location) return std::unexpected(std::move(location.error()));
  return std::pair{std::move(location->org), std::move(location->repo)};
}

std::expected<std::string, FsError> TulvLL::repo_path(Ino ino) const {
  auto location = resolve_repo_location(ino);
  if (!location) return std::unexpected(std::move(location.error()));
  return std::move(location->path);
}

std::optional<RepoLocation> TulvLL::repo_relative_path(Ino ino) const {
  if (!repo_name_of(ino)) return std::nullopt;
  auto location = resolve_repo_location(ino);
  if (!location) {
    TULV_DEBUG(kLlTarget, "repo_relative_path: failed to resolve", {"addr", ino},
               {"e", log::debug(location.error().debug_string())});
    return std::nullopt;
  }
  return std::move(*location);
}

std::optional<std::string> TulvLL::repo_name_of(Ino ino) const {
  // Bounded like the other walks: a parent cycle must end in none, not hang the caller.
  Ino current = ino;
  for (std::uint32_t steps = 0; steps < kMaxParentWalkDepth; ++steps) {
    auto link = table_->itable().with(current, [](const InodeRecord& r) {
      return Link{r.attr.parent, r.name, std::nullopt};
    });
    if (!link || !link->parent) return std::nullopt;
    if (table_->orgs().is_org(*link->parent)) return std::move(link->name);
    if (*link->parent == kRootIno) return std::nullopt;
    current = *link->parent;
  }
  return std::nullopt;
}

}  // namespace tulv::inode
