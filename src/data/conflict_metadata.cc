#include "data/conflict_metadata.h"

#include <fmt/format.h>

namespace tulv::data {
namespace {

std::vector<client::Oid> oids_of(const google::protobuf::RepeatedPtrField<vcs::Oid>& list) {
  std::vector<client::Oid> out;
  out.reserve(static_cast<std::size_t>(list.size()));
  // The answer passed the client's wire checks, so every id has its 20 bytes.
  for (const auto& id : list) out.push_back(client::Oid::from_wire(id).value_or(client::Oid{}));
  return out;
}

}  // namespace

std::shared_ptr<const ConflictMap> conflict_map_from(const std::vector<vcs::ConflictInfo>& list) {
  auto map = std::make_shared<ConflictMap>();
  for (const auto& info : list) {
    (*map)[info.path()] = ConflictEntry{oids_of(info.adds()), oids_of(info.removes())};
  }
  return map;
}

std::string conflict_key(std::string_view org, std::string_view repo) {
  return fmt::format("{}/{}", org, repo);
}

}  // namespace tulv::data
