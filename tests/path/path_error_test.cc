/*
 * Fixes the exact wording of path errors in three forms: the message, the debug form and the error
 * handed to JavaScript. A table builds a PathError from plain path failures and from wrapped
 * storage, data and fault errors, then compares all three forms. An internal fault's text carries
 * a source location, so it is matched in pieces rather than as a whole.
 */
#include "path/path_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/data_error.h"

namespace tulv::path {
namespace {

TEST(PathError, TextsDebugFormsAndJsErrorsMatchTable) {
  struct Case {
    PathError error;
    std::string text;
    std::string debug;
  };
  // A wrapped error passes its message through unchanged, while the debug form shows each layer: a
  // read-only DataError inside an FsError has the text "repo is read-only" and the debug form
  // Fs(Data(ReadOnly)).
  const std::vector<Case> cases = {
      {PathError::InvalidPath{"/o/r", "bad"}, "invalid path /o/r: bad",
       "InvalidPath { path: \"/o/r\", reason: \"bad\" }"},
      {PathError::NonUtf8Path{"/o/r"}, "path contains non-UTF-8: /o/r", "NonUtf8Path(\"/o/r\")"},
      {PathError::NotFound{"/o/r/x"}, "path not found: /o/r/x", "NotFound(\"/o/r/x\")"},
      {PathError::AlreadyExists{"/o/r/d"}, "path already exists: /o/r/d",
       "AlreadyExists(\"/o/r/d\")"},
      {PathError::IsDirectory{"/o/r/d"}, "path is a directory: /o/r/d", "IsDirectory(\"/o/r/d\")"},
      {PathError::NotDirectory{"/o/r/f"}, "path is not a directory: /o/r/f",
       "NotDirectory(\"/o/r/f\")"},
      {PathError::SymlinkLoop{"/o/r/l"}, "symlink loop resolving /o/r/l",
       "SymlinkLoop(\"/o/r/l\")"},
      {PathError::InvalidArgument{"cannot navigate above root directory"},
       "invalid argument: cannot navigate above root directory",
       "InvalidArgument(\"cannot navigate above root directory\")"},
      {PathError::NameTooLong{5000, 4096}, "name too long: 5000 > 4096",
       "NameTooLong { length: 5000, max: 4096 }"},
      {PathError::Unsupported{"link"}, "'link' is not supported", "Unsupported(\"link\")"},
      {storage::FsError(storage::FsError::NotDirectory{7}), "inode 7 is not a directory",
       "Fs(NotDirectory(7))"},
      {storage::FsError(storage::FsError::PathNotFound{3, "a"}), "'a' not found in inode 3",
       "Fs(PathNotFound { parent: 3, name: \"a\" })"},
      {storage::FsError(data::DataError::read_only()), "repo is read-only", "Fs(Data(ReadOnly))"},
      {util::Fault::system("disk full"), "system error: disk full", "Fault(System(\"disk full\"))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    // Every path error rejects with the same code; only the text tells them apart.
    EXPECT_EQ(to_js_error(c.error), (JsError{"GenericFailure", c.text})) << c.debug;
  }
}

TEST(PathError, InternalFaultNamesItsSourceLocation) {
  const auto error = PathError::internal("pin without inode");
  const std::string text = error.to_string();
  EXPECT_TRUE(text.starts_with("internal tulv bug: pin without inode (at ")) << text;
  // The location is that of the call to internal in this file, so renaming the file breaks this
  // line. Searching for the name and colon alone leaves the directory before it and whatever
  // follows it open.
  EXPECT_NE(text.find("path_error_test.cc:"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(")")) << text;
  EXPECT_EQ(to_js_error(error).code, "GenericFailure");
  EXPECT_EQ(to_js_error(error).message, text);
}

}  // namespace
}  // namespace tulv::path
