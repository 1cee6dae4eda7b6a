#pragma once

// Spans and error events of the inode operations: each runs in a DEBUG span named after it and
// records a failure once, as one DEBUG event of that span whose field `error` holds the error's
// debug form.

#include <expected>
#include <initializer_list>
#include <optional>
#include <utility>

#include "inode/inode_record.h"
#include "storage/fs_error.h"
#include "util/log.h"

namespace tulv::inode {

// Enters the span only when DEBUG is wanted, so that quiet runs build no fields. `make_fields`
// returns the span's fields.
template <class MakeSpan>
std::optional<log::SpanEnter> enter_debug_span(MakeSpan&& make_span) {
  if (!log::enabled(log::Level::Debug)) return std::nullopt;
  return std::optional<log::SpanEnter>(make_span().enter());
}

inline void log_failure(const storage::FsError& error) {
  TULV_DEBUG(kLlTarget, "error", {"error", log::debug(error.debug_string())});
}

// Records a failure in the current span and passes the result on unchanged.
template <class T>
std::expected<T, storage::FsError> logged(std::expected<T, storage::FsError> result) {
  if (!result) log_failure(result.error());
  return result;
}

}  // namespace tulv::inode
