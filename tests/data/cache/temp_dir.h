#pragma once

// A fresh directory under the temporary directory, removed with everything in it at the end
// of the test.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace tulv::data::testing {

class TempDir {
 public:
  TempDir() {
    std::string templ =
        (std::filesystem::temp_directory_path() / "tulv-cache-test-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tulv::data::testing
