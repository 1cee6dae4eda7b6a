/*
 * Builds, queries and prints the data layer's error, a variant with one alternative per kind of
 * failure. The factories return a bare alternative, which the class's converting constructor wraps
 * into a `DataError`. Both printers visit the variant with one lambda for each alternative, and
 * defer to the wrapped error for `Sdk` and `Fault`.
 */
#include "data/data_error.h"

#include <fmt/format.h>

namespace tulv::data {

namespace {
// Merges the lambdas' call operators into one callable for `std::visit`. An alternative added to
// `Kind` needs a lambda in both printers, or their visits stop compiling.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
}  // namespace

DataError DataError::org_not_found(std::string org) { return OrgNotFound{std::move(org), {}}; }
DataError DataError::repo_not_found(std::string org, std::string repo) {
  return RepoNotFound{std::move(org), std::move(repo)};
}
DataError DataError::read_only() { return ReadOnly{}; }
DataError DataError::sdk(client::ErrorWithContext error) { return Sdk{std::move(error)}; }
DataError DataError::sdk(std::string op, std::string resource, client::SdkErrorSource source) {
  return Sdk{client::ErrorWithContext(std::move(op), std::move(resource), std::move(source))};
}
// Inside the class `Fault` names the nested alternative, so the payload type has to be written
// `util::Fault`.
DataError DataError::fault(util::Fault fault) { return Fault{std::move(fault)}; }

// Null has two sources: the error is no `Sdk`, or the wrapped client error itself yields no gRPC
// status.
const grpc::Status* DataError::grpc_status() const {
  const auto* sdk = as<Sdk>();
  return sdk == nullptr ? nullptr : sdk->error.grpc_status();
}

bool DataError::is_stale_write() const {
  const auto* sdk = as<Sdk>();
  return sdk != nullptr && sdk->error.is_stale_write();
}

std::string DataError::to_string() const {
  return std::visit(
      Overloaded{
          [](const OrgNotFound& e) {
            // A cause of "bad key" for org "acme" reads "org 'acme' could not be set up: bad key";
            // an empty one gives "org 'acme' not found".
            if (!e.cause.empty()) {
              return fmt::format("org '{}' could not be set up: {}", e.org, e.cause);
            }
            return fmt::format("org '{}' not found", e.org);
          },
          [](const RepoNotFound& e) {
            return fmt::format("repo '{}/{}' not found", e.org, e.repo);
          },
          [](const ReadOnly&) { return std::string("repo is read-only"); },
          [](const MountModeMismatch& e) {
            return fmt::format("org '{}' is in 'mount all' mode; explicit mode required", e.org);
          },
          [](const CommitHasConflicts& e) {
            return fmt::format("commit '{}' has conflicts", e.commit.to_hex());
          },
          [](const NoActiveChange&) {
            return std::string(
                "no active change on this empty repo \u2014 write a file or run 'tulv new' "
                "first");
          },
          [](const Sdk& e) { return e.error.to_string(); },
          [](const Fault& e) { return e.fault.to_string(); },
      },
      kind_);
}

// `{:?}` quotes and escapes the strings, so an org named a"b prints as OrgNotFound("a\"b"). The
// cause of an `OrgNotFound` appears only in `to_string`.
std::string DataError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const OrgNotFound& e) { return fmt::format("OrgNotFound({:?})", e.org); },
          [](const RepoNotFound& e) {
            return fmt::format("RepoNotFound({:?}, {:?})", e.org, e.repo);
          },
          [](const ReadOnly&) { return std::string("ReadOnly"); },
          [](const MountModeMismatch& e) { return fmt::format("MountModeMismatch({:?})", e.org); },
          [](const CommitHasConflicts& e) {
            return fmt::format("CommitHasConflicts({})", e.commit.debug_string());
          },
          [](const NoActiveChange&) { return std::string("NoActiveChange"); },
          [](const Sdk& e) { return fmt::format("Sdk({})", e.error.debug_string()); },
          [](const Fault& e) { return fmt::format("Fault({})", e.fault.debug_string()); },
      },
      kind_);
}

}  // namespace tulv::data
