/*
 * Maps organisation and repository names, and repository ids, to shared `Repository` objects.
 * Creation fills both maps under one hold of the lock, so a repository found by id is also found
 * by name. The lookups hand out shared pointers, and the calls that return records collect those
 * pointers first and ask the repositories after `mu_` is released.
 */
#include "testing/server/model.h"

#include <fmt/format.h>

namespace tulv::test_server {

void Model::add_org(const std::string& org) {
  std::lock_guard lock(mu_);
  // `operator[]` inserts an empty map for a new name and leaves an existing organisation's
  // repositories as they are.
  orgs_[org];
}

std::shared_ptr<Repository> Model::create_repository(const std::string& org,
                                                     const std::string& name,
                                                     const std::map<std::string, SeedFile>& files,
                                                     const std::string& default_bookmark) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    if (auto it = orgs_[org].find(name); it != orgs_[org].end()) return it->second;
    // With the counter at 1, the name "app" gives "repo-0001-app". A creator that loses the race
    // has still used up its number, so ids can skip.
    id = fmt::format("repo-{:04}-{}", next_repo_++, name);
  }
  // Built outside the lock; two racing creators of one name keep the first one inserted.
  auto repo = std::make_shared<Repository>(id, org, name, default_bookmark);
  repo->init(files);
  std::lock_guard lock(mu_);
  auto [it, inserted] = orgs_[org].emplace(name, repo);
  // The losing creator's id must stay out of `by_id_`, or it would lead to a repository that
  // `find` does not return.
  if (inserted) by_id_.emplace(id, repo);
  return it->second;
}

std::shared_ptr<Repository> Model::find(const std::string& org, const std::string& name) const {
  std::lock_guard lock(mu_);
  auto o = orgs_.find(org);
  if (o == orgs_.end()) return nullptr;
  auto r = o->second.find(name);
  return r == o->second.end() ? nullptr : r->second;
}

std::shared_ptr<Repository> Model::find_by_id(const std::string& repo_id) const {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(repo_id);
  return it == by_id_.end() ? nullptr : it->second;
}

bool Model::has_org(const std::string& org) const {
  std::lock_guard lock(mu_);
  return orgs_.contains(org);
}

std::optional<RepoRecord> Model::get(const std::string& org, const std::string& name) const {
  std::shared_ptr<Repository> repo = find(org, name);
  if (!repo) return std::nullopt;
  return repo->record();
}

std::vector<RepoRecord> Model::list(const std::string& org) const {
  std::vector<std::shared_ptr<Repository>> repos;
  {
    std::lock_guard lock(mu_);
    if (auto o = orgs_.find(org); o != orgs_.end()) {
      for (const auto& [name, repo] : o->second) repos.push_back(repo);
    }
  }
  std::vector<RepoRecord> out;
  for (const auto& repo : repos) out.push_back(repo->record());
  return out;
}

}  // namespace tulv::test_server
