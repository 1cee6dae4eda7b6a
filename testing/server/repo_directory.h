#pragma once

// The read side of the test service's repositories that the REST server serves: one record per
// repository, looked up by organisation and name or listed per organisation. The gRPC model
// implements it; the REST server takes a reference to it and never changes the model.
//
// Implementations are safe to call from any thread; records are returned by value, so a caller
// keeps nothing that a later change of the model could invalidate.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tulv::test_server {

// One repository as the REST interface shows it.
struct RepoRecord {
  std::string id;                // the repo_id every gRPC request of the repository carries
  std::string org;               // the organisation's name
  std::string name;              // the repository's name
  std::string default_bookmark;  // "main" for repositories made by the executable
  std::string head_change_id;    // the change of the default bookmark, in its 32-letter form
  std::string created_at;        // RFC 3339 in UTC, e.g. "2026-12-12T09:00:00Z"
  std::map<std::string, std::string> tags;
};

class RepoDirectory {
 public:
  virtual ~RepoDirectory() = default;

  // Whether the organisation exists (it may have no repositories).
  virtual bool has_org(const std::string& org) const = 0;
  // The repository `name` of `org`, or nothing when either is unknown.
  virtual std::optional<RepoRecord> get(const std::string& org, const std::string& name) const = 0;
  // Every repository of `org` in a stable order (ascending by name); empty for an unknown org.
  virtual std::vector<RepoRecord> list(const std::string& org) const = 0;
};

}  // namespace tulv::test_server
