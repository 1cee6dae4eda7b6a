#pragma once

// Strict reading of JSON bodies into typed records.
//
// Reading has two steps. `parse_json_tree` turns the body's bytes into a `JsonNode` tree that
// keeps every object member in the order received, duplicates included, and refuses documents
// nested deeper than `kJsonNestingLimit`. A `JsonCursor` then walks that tree while the typed
// readers (rest_types.cc) check keys and value types, so that every failure names the path of
// the value at which it happened ("repos[2].tags.team", "." for the whole document).
//
// Plain values and functions; no shared state.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tulv::client {

// Deepest nesting of arrays and objects a body may have; the 129th level is refused.
inline constexpr std::size_t kJsonNestingLimit = 128;

// Why a body could not be read: the path of the failing value and the reader's message.
struct JsonError {
  std::string path;
  std::string message;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// One JSON value with its members in document order.
struct JsonNode {
  enum class Type { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };

  Type type = Type::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string text;  // String: the value; Float: the literal as written
  std::vector<JsonNode> items;
  std::vector<std::pair<std::string, JsonNode>> members;
};

// One step of a path: an object key or an array index.
struct JsonPathSegment {
  JsonPathSegment(std::string k) : key(std::move(k)) {}  // NOLINT(google-explicit-constructor)
  JsonPathSegment(std::size_t i) : index(i), is_index(true) {}  // NOLINT

  std::string key;
  std::size_t index = 0;
  bool is_index = false;
};

// "." for the root; keys joined by "."; indices as "[i]" directly after their array.
std::string json_path_text(const std::vector<JsonPathSegment>& path);

// Parses one complete JSON document (nothing but white space may follow it).
std::expected<JsonNode, JsonError> parse_json_tree(std::string_view body);

// What a value is, as the invalid-type message names it: "null", "boolean `true`",
// "integer `7`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const JsonNode& node);

// The value as a generic JSON value, keeping object keys in the order received. Fails with
// "duplicate key `{}`" when an object inside it repeats a key, since a generic value cannot hold
// both.
std::expected<nlohmann::ordered_json, JsonError> to_generic_json(
    const JsonNode& node, std::vector<JsonPathSegment>& path);

// The path of the value being read, kept by the typed readers as they descend.
class JsonCursor {
 public:
  class Scope {
   public:
    explicit Scope(JsonCursor& cursor, JsonPathSegment segment) : cursor_(cursor) {
      cursor_.path_.push_back(std::move(segment));
    }
    ~Scope() { cursor_.path_.pop_back(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    JsonCursor& cursor_;
  };

  // Enters a member or an element until the scope ends.
  [[nodiscard]] Scope enter(JsonPathSegment segment) { return Scope(*this, std::move(segment)); }

  // An error at the current path.
  JsonError error(std::string message) const;
  // "invalid type: <what the value is>, expected <expected>" at the current path.
  JsonError invalid_type(const JsonNode& node, std::string_view expected) const;

  std::vector<JsonPathSegment>& path() { return path_; }

 private:
  std::vector<JsonPathSegment> path_;
};

}  // namespace tulv::client
