#pragma once

// The whole in-memory state of the test service: organisations and their repositories, found by
// name (for the REST side and for tests) or by repository id (for the gRPC calls).
//
// Thread-safe: the maps are guarded by `mu_`; repositories guard their own state. Lock order: a
// `Model` never holds `mu_` while it calls into a `Repository`.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "testing/server/repo_directory.h"
#include "testing/server/repository.h"

namespace tulv::test_server {

class Model : public RepoDirectory {
 public:
  void add_org(const std::string& org);

  // Creates `org` (when new) and the repository `name` in it, whose default bookmark "main"
  // points at a first change holding `files`. An existing repository of that name is returned
  // unchanged.
  std::shared_ptr<Repository> create_repository(const std::string& org, const std::string& name,
                                                const std::map<std::string, SeedFile>& files = {},
                                                const std::string& default_bookmark = "main");

  std::shared_ptr<Repository> find(const std::string& org, const std::string& name) const;
  std::shared_ptr<Repository> find_by_id(const std::string& repo_id) const;

  bool has_org(const std::string& org) const override;
  std::optional<RepoRecord> get(const std::string& org, const std::string& name) const override;
  std::vector<RepoRecord> list(const std::string& org) const override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::shared_ptr<Repository>>>
      orgs_;                                                  // guarded by mu_
  std::map<std::string, std::shared_ptr<Repository>> by_id_;  // guarded by mu_
  std::uint64_t next_repo_ = 1;                               // guarded by mu_
};

}  // namespace tulv::test_server
