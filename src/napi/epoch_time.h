#pragma once

// `utimes`' conversion of a JavaScript time (milliseconds since the Unix epoch, a double) into a
// time point. Pure; any thread.

#include <chrono>
#include <expected>

#include "napi/js_error.h"

namespace tulv::napi {

// The epoch plus m / 1000 seconds, split to the nearest nanosecond (ties to even). Refused with
// code "InvalidArg" and "invalid epoch_millis {m}: {reason}": a negative value (not negative
// zero) as negative, NaN, infinity and any value the time point cannot hold as "too big or NaN".
std::expected<std::chrono::system_clock::time_point, JsError> epoch_millis_to_time(double millis);

}  // namespace tulv::napi
