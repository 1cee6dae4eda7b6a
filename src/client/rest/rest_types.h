#pragma once

// The JSON bodies of the REST repository interface as typed records, and their strict readers.
//
// Reading rules shared by every record: keys not listed are skipped whatever their value; a
// listed key given twice fails with "duplicate field `k`"; a required key that is absent fails
// with "missing field `k`"; a value of the wrong JSON type (null included, except where a member
// says null is allowed) fails with "invalid type: <found>, expected <what>"; strings are taken as
// they are. Maps (tags, details) and generic values refuse a repeated key too, rather than keep
// one of the two values silently. Each failure carries the path of the value where it happened.
//
// Plain values; safe to copy and share.

#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/rest/date_time.h"
#include "client/rest/json_reader.h"

namespace tulv::client {

// One repository of an organisation. The answer of the get-repository call is one bare record.
struct Repo200ResponseRepo {
  std::string id;  // the repository id every gRPC request of the repository carries
  std::string org;
  std::string name;
  std::string default_bookmark;
  std::string head_change_id;
  std::optional<nlohmann::ordered_json> upstream;  // absent or null: none
  UtcTime created_at;
  std::map<std::string, std::string> tags;

  friend bool operator==(const Repo200ResponseRepo&, const Repo200ResponseRepo&) = default;
};

// One page of a repository listing.
struct Repo200Response {
  std::vector<Repo200ResponseRepo> repos;
  std::optional<std::string> next_cursor;  // absent or null: none
  bool has_more = false;

  friend bool operator==(const Repo200Response&, const Repo200Response&) = default;
};

struct ErrorResponseItem {
  std::string code;
  std::string message;
  std::optional<std::map<std::string, nlohmann::ordered_json>> details;  // absent or null: none

  friend bool operator==(const ErrorResponseItem&, const ErrorResponseItem&) = default;
};

// The body of an error answer.
struct ErrorResponse {
  ErrorResponseItem error;

  friend bool operator==(const ErrorResponse&, const ErrorResponse&) = default;
};

std::expected<Repo200ResponseRepo, JsonError> read_repo(std::string_view body);
std::expected<Repo200Response, JsonError> read_repo_page(std::string_view body);
std::expected<ErrorResponse, JsonError> read_error_response(std::string_view body);

// The error body written back as compact JSON for the REST error's `body`:
// {"error":{"code":"..","message":"..","details":null}} with `details` an object when present.
std::string render_error_body(const ErrorResponse& response);

// ErrorResponseItem { code: "..", message: "..", details: None } (or Some({"k": v, ..})).
std::string debug_string(const ErrorResponseItem& item);

}  // namespace tulv::client
