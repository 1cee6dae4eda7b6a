/*
 * Maps each receive error to a fixed lowercase word, with "unknown" for a value that matches no
 * enumerator.
 */
#include "util/broadcast.h"

namespace tulv::util {

const char* to_string(BroadcastError error) {
  switch (error) {
    case BroadcastError::Empty:
      return "empty";
    case BroadcastError::Ended:
      return "ended";
    case BroadcastError::Closed:
      return "closed";
    case BroadcastError::Stopped:
      return "stopped";
  }
  return "unknown";
}

}  // namespace tulv::util
