#include "client/rest/json_reader.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <unordered_set>

namespace tulv::client {

namespace {

// Builds the tree from the parser's events. Every open container sits on `stack_`; the path of
// the value being built is kept alongside so that a syntax error can name where it happened.
class TreeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return add(JsonNode{}); }
  bool boolean(bool value) {
    JsonNode node;
    node.type = JsonNode::Type::Boolean;
    node.boolean = value;
    return add(std::move(node));
  }
  bool number_integer(number_integer_t value) {
    JsonNode node;
    node.type = JsonNode::Type::Integer;
    node.integer = value;
    return add(std::move(node));
  }
  bool number_unsigned(number_unsigned_t value) {
    JsonNode node;
    node.type = JsonNode::Type::Unsigned;
    node.unsigned_integer = value;
    return add(std::move(node));
  }
  bool number_float(number_float_t value, const string_t& literal) {
    JsonNode node;
    node.type = JsonNode::Type::Float;
    node.floating = value;
    node.text = literal;
    return add(std::move(node));
  }
  bool string(string_t& value) {
    JsonNode node;
    node.type = JsonNode::Type::String;
    node.text = std::move(value);
    return add(std::move(node));
  }
  bool binary(binary_t& /*value*/) {
    // The text format has no binary values; the parser never calls this for JSON input.
    error_ = JsonError{error_path(), "unexpected binary value"};
    return false;
  }
  bool start_object(std::size_t /*elements*/) { return open(JsonNode::Type::Object); }
  bool key(string_t& name) {
    path_.back() = name;
    keys_.back() = std::move(name);
    keyed_.back() = true;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*elements*/) { return open(JsonNode::Type::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    error_ = JsonError{error_path(), strip_exception_prefix(ex.what())};
    return false;
  }

  std::expected<JsonNode, JsonError> finish(bool parsed) {
    if (!parsed || error_) {
      return std::unexpected(error_ ? *error_ : JsonError{".", "invalid JSON"});
    }
    return std::move(root_);
  }

 private:
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ...".
  static std::string strip_exception_prefix(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
      auto end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
  }

  // The path of the value being read. An object whose first key has not come yet adds nothing.
  std::string error_path() const {
    if (!keyed_.empty() && !keyed_.back() && stack_.back().type == JsonNode::Type::Object) {
      return json_path_text(std::vector<JsonPathSegment>(path_.begin(), path_.end() - 1));
    }
    return json_path_text(path_);
  }

  bool open(JsonNode::Type type) {
    if (stack_.size() >= kJsonNestingLimit) {
      error_ = JsonError{error_path(), "recursion limit exceeded"};
      return false;
    }
    JsonNode node;
    node.type = type;
    stack_.push_back(std::move(node));
    keys_.emplace_back();
    keyed_.push_back(false);
    // The slot of the first member or element; keys and indices overwrite it as they come.
    if (type == JsonNode::Type::Object) {
      path_.emplace_back(std::string());
    } else {
      path_.emplace_back(std::size_t{0});
    }
    return true;
  }

  bool close() {
    JsonNode node = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    keyed_.pop_back();
    path_.pop_back();
    return add(std::move(node));
  }

  bool add(JsonNode node) {
    if (stack_.empty()) {
      root_ = std::move(node);
      return true;
    }
    JsonNode& parent = stack_.back();
    if (parent.type == JsonNode::Type::Object) {
      parent.members.emplace_back(std::move(keys_.back()), std::move(node));
    } else {
      parent.items.push_back(std::move(node));
      path_.back() = parent.items.size();
    }
    return true;
  }

  // One entry per open container: the container, the key of its member being read (objects
  // only) and that member's path segment.
  std::vector<JsonNode> stack_;
  std::vector<std::string> keys_;
  std::vector<bool> keyed_;  // whether the object has had a key yet
  std::vector<JsonPathSegment> path_;
  JsonNode root_;
  std::optional<JsonError> error_;
};

}  // namespace

std::string json_path_text(const std::vector<JsonPathSegment>& path) {
  if (path.empty()) return ".";
  std::string out;
  bool first = true;
  for (const auto& segment : path) {
    if (segment.is_index) {
      out += fmt::format("[{}]", segment.index);
    } else {
      if (!first) out += '.';
      out += segment.key;
    }
    first = false;
  }
  // Only a member named "" at the top gives no text; the path still must show something.
  return out.empty() ? "." : out;
}

std::expected<JsonNode, JsonError> parse_json_tree(std::string_view body) {
  TreeBuilder builder;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(body.begin(), body.end(), &builder,
                                       nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& ex) {
    // The SAX route reports through `parse_error`; this only guards the library's edges.
    return std::unexpected(JsonError{".", ex.what()});
  }
  auto tree = builder.finish(parsed);
  // The parser takes a zero byte for the end of its input, so a document followed by one (and by
  // anything after it) would pass. A zero byte inside a string is refused by the parser itself,
  // so one left in a parsed body follows the document.
  if (tree) {
    if (auto zero = body.find('\0'); zero != std::string_view::npos) {
      return std::unexpected(JsonError{
          ".", fmt::format("syntax error at byte {}: a zero byte follows the document", zero)});
    }
  }
  return tree;
}

std::string describe_json_value(const JsonNode& node) {
  switch (node.type) {
    case JsonNode::Type::Null:
      return "null";
    case JsonNode::Type::Boolean:
      return fmt::format("boolean `{}`", node.boolean);
    case JsonNode::Type::Integer:
      return fmt::format("integer `{}`", node.integer);
    case JsonNode::Type::Unsigned:
      return fmt::format("integer `{}`", node.unsigned_integer);
    case JsonNode::Type::Float:
      return fmt::format("floating point `{}`", node.text);
    case JsonNode::Type::String:
      return fmt::format(
          "string {}",
          nlohmann::json(node.text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case JsonNode::Type::Array:
      return "sequence";
    case JsonNode::Type::Object:
      return "map";
  }
  return "value";
}

std::expected<nlohmann::ordered_json, JsonError> to_generic_json(
    const JsonNode& node, std::vector<JsonPathSegment>& path) {
  switch (node.type) {
    case JsonNode::Type::Null:
      return nlohmann::ordered_json(nullptr);
    case JsonNode::Type::Boolean:
      return nlohmann::ordered_json(node.boolean);
    case JsonNode::Type::Integer:
      return nlohmann::ordered_json(node.integer);
    case JsonNode::Type::Unsigned:
      return nlohmann::ordered_json(node.unsigned_integer);
    case JsonNode::Type::Float:
      return nlohmann::ordered_json(node.floating);
    case JsonNode::Type::String:
      return nlohmann::ordered_json(node.text);
    case JsonNode::Type::Array: {
      auto out = nlohmann::ordered_json::array();
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        path.emplace_back(i);
        auto item = to_generic_json(node.items[i], path);
        if (!item) return item;
        path.pop_back();
        out.push_back(std::move(*item));
      }
      return out;
    }
    case JsonNode::Type::Object: {
      auto out = nlohmann::ordered_json::object();
      std::unordered_set<std::string_view> seen;
      for (const auto& [key, value] : node.members) {
        if (!seen.insert(key).second) {
          return std::unexpected(
              JsonError{json_path_text(path), fmt::format("duplicate key `{}`", key)});
        }
        path.emplace_back(key);
        auto member = to_generic_json(value, path);
        if (!member) return member;
        path.pop_back();
        out.emplace(key, std::move(*member));
      }
      return out;
    }
  }
  return nlohmann::ordered_json(nullptr);
}

JsonError JsonCursor::error(std::string message) const {
  return JsonError{json_path_text(path_), std::move(message)};
}

JsonError JsonCursor::invalid_type(const JsonNode& node, std::string_view expected) const {
  return error(fmt::format("invalid type: {}, expected {}", describe_json_value(node), expected));
}

}  // namespace tulv::client
