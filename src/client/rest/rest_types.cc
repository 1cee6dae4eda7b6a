/*
 * Turns JSON answer bodies into typed records and writes an error body back out as text. Each
 * public reader hands its body to `read_body`, which parses it to a node tree and starts a
 * `JsonCursor` at the root; the node readers then walk down the tree, sharing that one cursor so
 * that a failure can name its place. A record reader first collects values into optionals, which
 * also serve as the marks for repeated keys, then checks the required ones and only then fills the
 * record. The first failure ends the whole read, so a caller gets a complete record or an error.
 */
#include "client/rest/rest_types.h"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <unordered_set>

namespace tulv::client {

namespace {

template <typename T>
using Read = std::expected<T, JsonError>;

// Which listed keys of one object have been seen, so that a repeat is refused.
template <std::size_t N>
class FieldTable {
 public:
  explicit constexpr FieldTable(std::array<std::string_view, N> names) : names_(names) {}

  // The index of a listed key, or N for a key to skip.
  std::size_t index_of(std::string_view key) const {
    // A linear scan is enough for tables this small. N is one past the last valid index, so it
    // can't be mistaken for a key, but it must not be passed to `name`.
    for (std::size_t i = 0; i < N; ++i) {
      if (names_[i] == key) return i;
    }
    return N;
  }
  std::string_view name(std::size_t i) const { return names_[i]; }

 private:
  std::array<std::string_view, N> names_;
};

// Gives the text as a JSON string literal, with quotes and escapes: a"b becomes "a\"b". The
// `replace` handler substitutes bytes that are not UTF-8 instead of throwing, which lets the debug
// text be built for any content.
std::string quote(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Read<std::string> read_string(const JsonNode& node, const JsonCursor& cursor) {
  if (node.type != JsonNode::Type::String) {
    return std::unexpected(cursor.invalid_type(node, "a string"));
  }
  return node.text;
}

// A null succeeds with an empty optional, so callers that need to tell null from an absent key
// wrap the result in a second optional.
Read<std::optional<std::string>> read_optional_string(const JsonNode& node,
                                                      const JsonCursor& cursor) {
  if (node.type == JsonNode::Type::Null) return std::nullopt;
  return read_string(node, cursor);
}

Read<bool> read_bool(const JsonNode& node, const JsonCursor& cursor) {
  if (node.type != JsonNode::Type::Boolean) {
    return std::unexpected(cursor.invalid_type(node, "a boolean"));
  }
  return node.boolean;
}

Read<UtcTime> read_date_time(const JsonNode& node, const JsonCursor& cursor) {
  if (node.type != JsonNode::Type::String) {
    return std::unexpected(cursor.invalid_type(node, "an RFC 3339 date-time string"));
  }
  auto time = parse_rfc3339(node.text);
  // The parser's message is passed through the cursor so that it carries the path like the type
  // errors do.
  if (!time) return std::unexpected(cursor.error(std::move(time.error())));
  return *time;
}

Read<std::optional<nlohmann::ordered_json>> read_optional_generic(const JsonNode& node,
                                                                  JsonCursor& cursor) {
  if (node.type == JsonNode::Type::Null) return std::nullopt;
  // The converter gets the cursor's path, as it walks the nested value by itself and has to report
  // failures from the full path down.
  auto value = to_generic_json(node, cursor.path());
  if (!value) return std::unexpected(std::move(value.error()));
  return std::move(*value);
}

// A map whose keys must be distinct, with each value read by `read_value`.
template <typename Value, typename ReadValue>
Read<std::map<std::string, Value>> read_map(const JsonNode& node, JsonCursor& cursor,
                                            ReadValue read_value) {
  if (node.type != JsonNode::Type::Object) {
    return std::unexpected(cursor.invalid_type(node, "a map"));
  }
  std::map<std::string, Value> out;
  for (const auto& [key, member] : node.members) {
    // Checked before the key is entered, so a duplicate is reported at the path of the map, not of
    // the member. Without the check `emplace` would silently keep the first value.
    if (out.contains(key)) {
      return std::unexpected(cursor.error(fmt::format("duplicate key `{}`", key)));
    }
    // The scope has to stay alive until the value is read: it is what puts the key on the path of
    // errors raised inside `read_value`.
    auto scope = cursor.enter(key);
    auto value = read_value(member, cursor);
    if (!value) return std::unexpected(std::move(value.error()));
    out.emplace(key, std::move(*value));
  }
  return out;
}

JsonError missing_field(const JsonCursor& cursor, std::string_view name) {
  return cursor.error(fmt::format("missing field `{}`", name));
}

JsonError duplicate_field(const JsonCursor& cursor, std::string_view name) {
  return cursor.error(fmt::format("duplicate field `{}`", name));
}

// The order of the names is part of the logic in `read_repo_node`: indexes 0 to 4 are slots of
// `texts`, 5 is `upstream`, 6 `created_at` and 7 `tags`. The reader tests for an unlisted key with
// the literal 8, so adding or moving a name means changing the size, that literal and the branches
// together.
constexpr FieldTable<8> kRepoFields({"id", "org", "name", "default_bookmark", "head_change_id",
                                     "upstream", "created_at", "tags"});

// Works in two steps: a pass over the members in document order that fills the optionals, then a
// check for missing keys. Type and duplicate errors therefore come before any "missing field"
// error, even when a required key is absent too.
Read<Repo200ResponseRepo> read_repo_node(const JsonNode& node, JsonCursor& cursor) {
  if (node.type != JsonNode::Type::Object) {
    return std::unexpected(cursor.invalid_type(node, "struct Repo200ResponseRepo"));
  }
  std::array<std::optional<std::string>, 5> texts;  // id, org, name, default_bookmark, head
  // The outer optional says whether the key was seen, the inner one whether its value was other
  // than null. With a single optional, "upstream" given twice, first as null, would pass as a
  // first occurrence.
  std::optional<std::optional<nlohmann::ordered_json>> upstream;
  std::optional<UtcTime> created_at;
  std::optional<std::map<std::string, std::string>> tags;

  for (const auto& [key, value] : node.members) {
    std::size_t index = kRepoFields.index_of(key);
    // Skipped before the duplicate check, so an unlisted key may be repeated at this level without
    // an error.
    if (index == 8) continue;
    bool seen = index < 5    ? texts[index].has_value()
                : index == 5 ? upstream.has_value()
                : index == 6 ? created_at.has_value()
                             : tags.has_value();
    // Like the missing-field errors, this is raised before entering the key, so its path is that
    // of the enclosing object.
    if (seen) return std::unexpected(duplicate_field(cursor, key));
    auto scope = cursor.enter(key);
    if (index < 5) {
      auto text = read_string(value, cursor);
      if (!text) return std::unexpected(std::move(text.error()));
      texts[index] = std::move(*text);
    } else if (index == 5) {
      auto generic = read_optional_generic(value, cursor);
      if (!generic) return std::unexpected(std::move(generic.error()));
      upstream = std::move(*generic);
    } else if (index == 6) {
      auto time = read_date_time(value, cursor);
      if (!time) return std::unexpected(std::move(time.error()));
      created_at = *time;
    } else {
      auto map = read_map<std::string>(value, cursor, read_string);
      if (!map) return std::unexpected(std::move(map.error()));
      tags = std::move(*map);
    }
  }
  // Missing keys are reported in table order, whatever the order in the body: an empty object
  // fails with "missing field `id`". `upstream` is left out of these checks since it may be
  // absent.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!texts[i]) return std::unexpected(missing_field(cursor, kRepoFields.name(i)));
  }
  if (!created_at) return std::unexpected(missing_field(cursor, "created_at"));
  if (!tags) return std::unexpected(missing_field(cursor, "tags"));

  Repo200ResponseRepo repo;
  repo.id = std::move(*texts[0]);
  repo.org = std::move(*texts[1]);
  repo.name = std::move(*texts[2]);
  repo.default_bookmark = std::move(*texts[3]);
  repo.head_change_id = std::move(*texts[4]);
  // An absent key leaves the record's default, and a null moves in an empty inner optional, so
  // both end as no upstream.
  if (upstream) repo.upstream = std::move(*upstream);
  repo.created_at = *created_at;
  repo.tags = std::move(*tags);
  return repo;
}

// One bad element fails the whole list, so no partial list gets out. The index is entered for each
// element, which lets the error name the position, counted from 0.
Read<std::vector<Repo200ResponseRepo>> read_repo_list(const JsonNode& node, JsonCursor& cursor) {
  if (node.type != JsonNode::Type::Array) {
    return std::unexpected(cursor.invalid_type(node, "a sequence"));
  }
  std::vector<Repo200ResponseRepo> out;
  out.reserve(node.items.size());
  for (std::size_t i = 0; i < node.items.size(); ++i) {
    auto scope = cursor.enter(i);
    auto repo = read_repo_node(node.items[i], cursor);
    if (!repo) return std::unexpected(std::move(repo.error()));
    out.push_back(std::move(*repo));
  }
  return out;
}

// The indexes choose the branches in `read_page_node`, where 3 stands for an unlisted key; keep
// the two in step.
constexpr FieldTable<3> kPageFields({"repos", "next_cursor", "has_more"});

// Follows the same two steps as `read_repo_node`. Only `repos` and `has_more` are required. The
// two paging values are not compared with each other: a page with `has_more` true and no
// `next_cursor` reads without error.
Read<Repo200Response> read_page_node(const JsonNode& node, JsonCursor& cursor) {
  if (node.type != JsonNode::Type::Object) {
    return std::unexpected(cursor.invalid_type(node, "struct Repo200Response"));
  }
  std::optional<std::vector<Repo200ResponseRepo>> repos;
  // The outer level again marks the key as seen, so a null followed by a second `next_cursor` is
  // still refused as a duplicate.
  std::optional<std::optional<std::string>> next_cursor;
  std::optional<bool> has_more;
  for (const auto& [key, value] : node.members) {
    std::size_t index = kPageFields.index_of(key);
    if (index == 3) continue;
    bool seen = index == 0   ? repos.has_value()
                : index == 1 ? next_cursor.has_value()
                             : has_more.has_value();
    if (seen) return std::unexpected(duplicate_field(cursor, key));
    auto scope = cursor.enter(key);
    if (index == 0) {
      auto list = read_repo_list(value, cursor);
      if (!list) return std::unexpected(std::move(list.error()));
      repos = std::move(*list);
    } else if (index == 1) {
      auto text = read_optional_string(value, cursor);
      if (!text) return std::unexpected(std::move(text.error()));
      next_cursor = std::move(*text);
    } else {
      auto flag = read_bool(value, cursor);
      if (!flag) return std::unexpected(std::move(flag.error()));
      has_more = *flag;
    }
  }
  if (!repos) return std::unexpected(missing_field(cursor, "repos"));
  if (!has_more) return std::unexpected(missing_field(cursor, "has_more"));
  Repo200Response page;
  page.repos = std::move(*repos);
  if (next_cursor) page.next_cursor = std::move(*next_cursor);
  page.has_more = *has_more;
  return page;
}

// `code` and `message` must stay at indexes 0 and 1, because `read_error_item_node` reads every
// index below 2 as a string; 3 means unlisted there.
constexpr FieldTable<3> kErrorItemFields({"code", "message", "details"});

Read<ErrorResponseItem> read_error_item_node(const JsonNode& node, JsonCursor& cursor) {
  if (node.type != JsonNode::Type::Object) {
    return std::unexpected(cursor.invalid_type(node, "struct ErrorResponseItem"));
  }
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::optional<std::map<std::string, nlohmann::ordered_json>>> details;
  for (const auto& [key, value] : node.members) {
    std::size_t index = kErrorItemFields.index_of(key);
    if (index == 3) continue;
    bool seen = index == 0   ? code.has_value()
                : index == 1 ? message.has_value()
                             : details.has_value();
    if (seen) return std::unexpected(duplicate_field(cursor, key));
    auto scope = cursor.enter(key);
    if (index < 2) {
      auto text = read_string(value, cursor);
      if (!text) return std::unexpected(std::move(text.error()));
      (index == 0 ? code : message) = std::move(*text);
    } else if (value.type == JsonNode::Type::Null) {
      // Sets the outer optional to an empty inner one. Assigning `std::nullopt` would clear the
      // outer level instead, and a second `details` after a null would then go unnoticed.
      details = std::optional<std::map<std::string, nlohmann::ordered_json>>();
    } else {
      // The lambda only adapts `to_generic_json` to the signature `read_map` expects. It runs
      // while the member's key is entered, so `at.path()` already includes that key.
      auto map = read_map<nlohmann::ordered_json>(value, cursor,
                                                  [](const JsonNode& member, JsonCursor& at) {
                                                    return to_generic_json(member, at.path());
                                                  });
      if (!map) return std::unexpected(std::move(map.error()));
      details = std::move(*map);
    }
  }
  if (!code) return std::unexpected(missing_field(cursor, "code"));
  if (!message) return std::unexpected(missing_field(cursor, "message"));
  ErrorResponseItem item;
  item.code = std::move(*code);
  item.message = std::move(*message);
  if (details) item.details = std::move(*details);
  return item;
}

// Reads the wrapper object around the item. With a single listed key, a plain comparison replaces
// the table, and `item` itself is the mark for a repeat. A null under "error" fails in
// `read_error_item_node`, since it is not an object.
Read<ErrorResponse> read_error_response_node(const JsonNode& node, JsonCursor& cursor) {
  if (node.type != JsonNode::Type::Object) {
    return std::unexpected(cursor.invalid_type(node, "struct ErrorResponse"));
  }
  std::optional<ErrorResponseItem> item;
  for (const auto& [key, value] : node.members) {
    if (key != "error") continue;
    if (item) return std::unexpected(duplicate_field(cursor, key));
    auto scope = cursor.enter(key);
    auto read = read_error_item_node(value, cursor);
    if (!read) return std::unexpected(std::move(read.error()));
    item = std::move(*read);
  }
  if (!item) return std::unexpected(missing_field(cursor, "error"));
  return ErrorResponse{std::move(*item)};
}

// Parses the whole body before any field is looked at, so a syntax error anywhere wins over a
// missing or mistyped field. The returned records own their text, so the body may go away after
// the call.
template <typename T, typename ReadNode>
Read<T> read_body(std::string_view body, ReadNode read_node) {
  auto tree = parse_json_tree(body);
  if (!tree) return std::unexpected(std::move(tree.error()));
  JsonCursor cursor;
  return read_node(*tree, cursor);
}

}  // namespace

std::expected<Repo200ResponseRepo, JsonError> read_repo(std::string_view body) {
  return read_body<Repo200ResponseRepo>(body, read_repo_node);
}

std::expected<Repo200Response, JsonError> read_repo_page(std::string_view body) {
  return read_body<Repo200Response>(body, read_page_node);
}

std::expected<ErrorResponse, JsonError> read_error_response(std::string_view body) {
  return read_body<ErrorResponse>(body, read_error_response_node);
}

std::string render_error_body(const ErrorResponse& response) {
  try {
    // `ordered_json` keeps insertion order, so the order of these assignments is the order of the
    // keys in the output: code, message, details.
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["code"] = response.error.code;
    item["message"] = response.error.message;
    if (response.error.details) {
      nlohmann::ordered_json details = nlohmann::ordered_json::object();
      // `details` is a `std::map`, so its top-level keys come out sorted rather than in the order
      // received: {"b":1,"a":2} is written as {"a":2,"b":1}.
      for (const auto& [key, value] : *response.error.details) details[key] = value;
      item["details"] = std::move(details);
    } else {
      // Null is written only for absent details; a present but empty map gives {} above.
      item["details"] = nullptr;
    }
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["error"] = std::move(item);
    return body.dump();
  } catch (const std::exception&) {
    // Only text that is not UTF-8 makes writing fail; the reader never produces such text.
    return fmt::format("ErrorResponse {{ error: {} }}", debug_string(response.error));
  }
}

std::string debug_string(const ErrorResponseItem& item) {
  std::string details = "None";
  if (item.details) {
    std::string entries;
    for (const auto& [key, value] : *item.details) {
      if (!entries.empty()) entries += ", ";
      entries +=
          fmt::format("{}: {}", quote(key),
                      value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
    // In the format string each doubled brace prints one brace, so a single entry a = 1 gives
    // Some({"a": 1}) and an empty map gives Some({}).
    details = fmt::format("Some({{{}}})", entries);
  }
  return fmt::format("ErrorResponseItem {{ code: {}, message: {}, details: {} }}", quote(item.code),
                     quote(item.message), details);
}

}  // namespace tulv::client
