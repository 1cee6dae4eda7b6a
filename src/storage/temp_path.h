#pragma once

// Fresh scratch directory names for the heaps of instances that have no directory of their own.

#include <filesystem>
#include <string_view>

namespace tulv::storage {

// The system temporary directory (TMPDIR) joined with "{prefix}-{pid}-{n}", where n comes from
// one process-wide counter starting at 0 that every call advances. Thread-safe.
std::filesystem::path unique_temp_path(std::string_view prefix);

}  // namespace tulv::storage
