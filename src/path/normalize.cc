#include "path/normalize.h"

#include <fmt/format.h>

#include <optional>
#include <type_traits>

#include "data/ignore/utf8.h"

namespace tulv::path {

namespace {

bool valid_utf8(std::string_view text) { return !data::utf8_error(text).has_value(); }

// The service refuses such names for good: a file made here under one could never be uploaded.
bool has_nul(std::string_view name) { return name.find('\0') != std::string_view::npos; }

constexpr std::string_view kNulInName = "NUL byte in path component";

// Calls `piece` for every non-empty text between "/" separators, in order, with its offset,
// until it returns false.
template <typename F>
void for_each_piece(std::string_view path, F&& piece) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) {
      if constexpr (std::is_same_v<decltype(piece(path.substr(start, end - start), start)), bool>) {
        if (!piece(path.substr(start, end - start), start)) return;
      } else {
        piece(path.substr(start, end - start), start);
      }
    }
    start = end + 1;
  }
}

std::optional<PathError> not_absolute(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::nullopt;
  return PathError::invalid_argument(fmt::format("path must be absolute, got '{}'", path));
}

// Checked for every name, also one a later ".." removes, so a bad name cannot hide behind it.
std::optional<PathError> invalid_name(std::string_view name) {
  if (!valid_utf8(name)) return PathError::invalid_argument("invalid UTF-8 in path component");
  if (has_nul(name)) return PathError::invalid_argument(std::string(kNulInName));
  return std::nullopt;
}

}  // namespace

std::optional<PathError> depth_refused(std::size_t depth) {
  if (depth <= kMaxPathDepth) return std::nullopt;
  return PathError::invalid_argument(
      fmt::format("path too deep: {} > {} names", depth, kMaxPathDepth));
}

std::expected<ComponentList, PathError> normalize_absolute(std::string_view path) {
  if (auto refused = not_absolute(path)) return std::unexpected(std::move(*refused));
  ComponentList names;
  // Names past the limit are counted, not kept: ".." may still bring the path back within it,
  // and a hostile text of millions of names then costs one scan of its bytes and no more memory
  // than a path at the limit.
  std::size_t depth = 0;
  std::optional<PathError> error;
  for_each_piece(path, [&](std::string_view piece, std::size_t) {
    if (piece == ".") return true;
    if (piece == "..") {
      if (depth == 0) {
        error = PathError::invalid_argument("cannot navigate above root directory");
        return false;
      }
      if (depth-- <= names.size()) names.pop_back();
      return true;
    }
    error = invalid_name(piece);
    if (!error && piece.size() > kMaxNameBytes) {
      error = PathError(PathError::NameTooLong{piece.size(), kMaxNameBytes});
    }
    if (error) return false;
    if (depth < kMaxPathDepth) names.emplace_back(piece);
    ++depth;
    return true;
  });
  if (error) return std::unexpected(std::move(*error));
  if (auto refused = depth_refused(depth)) return std::unexpected(std::move(*refused));
  return names;
}

std::expected<std::string, PathError> normalize_lenient(std::string_view path) {
  if (auto refused = not_absolute(path)) return std::unexpected(std::move(*refused));
  // The text is built in place and ".." cuts its last name off again, so a hostile text of
  // millions of names costs one scan of its bytes and one buffer no longer than itself.
  std::string out;
  out.reserve(path.size());
  std::optional<PathError> error;
  for_each_piece(path, [&](std::string_view piece, std::size_t) {
    if (piece == ".") return true;
    if (piece == "..") {
      if (!out.empty()) out.resize(out.rfind('/'));
      return true;
    }
    error = invalid_name(piece);
    if (error) return false;
    out.push_back('/');
    out.append(piece);
    return true;
  });
  if (error) return std::unexpected(std::move(*error));
  if (out.empty()) out.push_back('/');
  return out;
}

std::string join_path(std::string_view a, std::string_view b) {
  if (!b.empty() && b.front() == '/') return std::string(b);
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a);
  if (!a.empty() && a.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

std::expected<ParentSplit, PathError> split_parent(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  // A relative text that starts with "." keeps that "." as a piece of its own.
  const bool leading_dot = !rooted && path.starts_with('.') && (path.size() == 1 || path[1] == '/');

  std::string_view last;
  std::size_t last_start = 0;
  bool any = false;
  for_each_piece(path, [&](std::string_view piece, std::size_t start) {
    if (piece == "." && !(leading_dot && start == 0)) return;
    last = piece;
    last_start = start;
    any = true;
  });
  if (!any) return std::unexpected(PathError::invalid_argument("path has no parent directory"));

  // Cut before the last piece, then drop the "/" and "." pieces left at the end, never the
  // leading "/" or leading "." themselves.
  std::string_view parent = path.substr(0, last_start);
  const std::size_t keep = (rooted || leading_dot) ? 1 : 0;
  while (parent.size() > keep) {
    if (parent.back() == '/') {
      parent.remove_suffix(1);
    } else if (parent.back() == '.' && parent.size() >= 2 && parent[parent.size() - 2] == '/') {
      parent.remove_suffix(1);
    } else {
      break;
    }
  }

  if (last == "." || last == "..") {
    return std::unexpected(PathError::invalid_argument("path has no file name component"));
  }
  if (auto invalid = invalid_name(last)) return std::unexpected(std::move(*invalid));
  if (last.size() > kMaxNameBytes) {
    return std::unexpected(PathError(PathError::NameTooLong{last.size(), kMaxNameBytes}));
  }
  return ParentSplit{parent, last};
}

}  // namespace tulv::path
