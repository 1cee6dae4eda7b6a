/*
 * Renders a `PathError` as a message for users or as a debug form, and prepares it for the
 * JavaScript side. Both renderings visit the same variant, and `to_js_error` builds on the message
 * form. `located` has to run before that conversion, because afterwards only text is left to work
 * on.
 */
#include "path/path_error.h"

#include <fmt/format.h>

namespace tulv::path {

namespace {
// Merges the lambdas' call operators into one overload set, from which `std::visit` picks by the
// type held. There is no catch-all, so an alternative that no lambda accepts fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
}  // namespace

std::string PathError::to_string() const {
  return std::visit(
      Overloaded{
          [](const InvalidPath& e) { return fmt::format("invalid path {}: {}", e.path, e.reason); },
          [](const NonUtf8Path& e) { return fmt::format("path contains non-UTF-8: {}", e.path); },
          [](const NotFound& e) { return fmt::format("path not found: {}", e.path); },
          [](const AlreadyExists& e) { return fmt::format("path already exists: {}", e.path); },
          [](const IsDirectory& e) { return fmt::format("path is a directory: {}", e.path); },
          [](const NotDirectory& e) { return fmt::format("path is not a directory: {}", e.path); },
          [](const SymlinkLoop& e) { return fmt::format("symlink loop resolving {}", e.path); },
          [](const InvalidArgument& e) { return fmt::format("invalid argument: {}", e.message); },
          [](const NameTooLong& e) {
            // A 5000-byte name against a limit of 4096 reads "name too long: 5000 > 4096".
            return fmt::format("name too long: {} > {}", e.length, e.max);
          },
          [](const Unsupported& e) { return fmt::format("'{}' is not supported", e.what); },
          [](const storage::FsError& e) { return e.to_string(); },
          [](const util::Fault& e) { return e.to_string(); },
      },
      value_);
}

std::string PathError::debug_string() const {
  // `{:?}` quotes and escapes the text, so a line break in a path shows as `\n` here, while
  // `to_string` inserts it raw.
  return std::visit(
      Overloaded{
          [](const InvalidPath& e) {
            // Doubled braces print as single ones: `InvalidPath { path: "/a", reason: "x" }`.
            return fmt::format("InvalidPath {{ path: {:?}, reason: {:?} }}", e.path, e.reason);
          },
          [](const NonUtf8Path& e) { return fmt::format("NonUtf8Path({:?})", e.path); },
          [](const NotFound& e) { return fmt::format("NotFound({:?})", e.path); },
          [](const AlreadyExists& e) { return fmt::format("AlreadyExists({:?})", e.path); },
          [](const IsDirectory& e) { return fmt::format("IsDirectory({:?})", e.path); },
          [](const NotDirectory& e) { return fmt::format("NotDirectory({:?})", e.path); },
          [](const SymlinkLoop& e) { return fmt::format("SymlinkLoop({:?})", e.path); },
          [](const InvalidArgument& e) { return fmt::format("InvalidArgument({:?})", e.message); },
          [](const NameTooLong& e) {
            return fmt::format("NameTooLong {{ length: {}, max: {} }}", e.length, e.max);
          },
          [](const Unsupported& e) { return fmt::format("Unsupported({:?})", e.what); },
          [](const storage::FsError& e) { return fmt::format("Fs({})", e.debug_string()); },
          [](const util::Fault& e) { return fmt::format("Fault({})", e.debug_string()); },
      },
      value_);
}

JsError to_js_error(PathError error) {
  // The text is all the JavaScript side keeps; the error itself ends here.
  std::string text = error.to_string();
  // The code is `GenericFailure` whichever alternative was held, even `InvalidArgument`, so only
  // the message tells errors apart.
  return JsError::generic_failure(std::move(text));
}

PathError located(PathError error, std::string_view path) {
  // Points into `error`, so it must not be used once `error` has been moved from or returned.
  const auto* fs = error.get_if<storage::FsError>();
  if (fs == nullptr) return error;
  // Swaps the storage layer's directory error for one that names the caller's `path`, copied
  // because the view may not outlive the error. Other storage errors pass through as they are.
  if (fs->is<storage::FsError::IsDirectory>())
    return PathError(PathError::IsDirectory{std::string(path)});
  return error;
}

}  // namespace tulv::path
