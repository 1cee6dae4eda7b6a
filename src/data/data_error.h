#pragma once

// The data layer's error. Each variant's display text is built in data_error.cc; the inode
// layer wraps this error in its own and shows the text unchanged. Immutable value.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "client/error.h"
#include "client/ids.h"
#include "util/fault.h"

namespace tulv::data {

class DataError {
 public:
  struct OrgNotFound {
    std::string org;
    // Why the organisation has no client, when building it failed; empty for an unknown name.
    std::string cause;
  };
  struct RepoNotFound {
    std::string org;
    std::string repo;
  };
  struct ReadOnly {};
  struct MountModeMismatch {
    std::string org;
  };
  struct CommitHasConflicts {
    client::CommitId commit;
  };
  struct NoActiveChange {};
  struct Sdk {
    client::ErrorWithContext error;
  };
  struct Fault {
    util::Fault fault;
  };
  using Kind = std::variant<OrgNotFound, RepoNotFound, ReadOnly, MountModeMismatch,
                            CommitHasConflicts, NoActiveChange, Sdk, Fault>;

  // From any one variant, so that `return DataError::ReadOnly{};` reads naturally.
  template <typename T>
  requires std::is_constructible_v<Kind, T&&> DataError(T&& kind)
      : kind_(std::forward<T>(kind)) {}  // NOLINT(google-explicit-constructor)

  static DataError org_not_found(std::string org);
  static DataError repo_not_found(std::string org, std::string repo);
  static DataError read_only();
  static DataError sdk(client::ErrorWithContext error);
  static DataError sdk(std::string op, std::string resource, client::SdkErrorSource source);
  static DataError fault(util::Fault fault);

  const Kind& kind() const { return kind_; }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(kind_);
  }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&kind_);
  }
  // The gRPC status behind an `Sdk` error from a gRPC call, else null.
  const grpc::Status* grpc_status() const;
  // Whether this is an `Sdk` error of a write the service (or the client before sending) refused
  // as stale.
  bool is_stale_write() const;

  // The display text, e.g. "repo 'acme/web' not found".
  std::string to_string() const;
  // The variant's name and its payload's debug form, e.g. RepoNotFound("acme", "web").
  std::string debug_string() const;

 private:
  Kind kind_;
};

}  // namespace tulv::data
