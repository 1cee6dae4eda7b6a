/*
 * Maps each channel error to a fixed lowercase text; a value outside the enum gives "unknown".
 */
#include "util/oneshot.h"

namespace tulv::util {

const char* to_string(OneshotError error) {
  switch (error) {
    case OneshotError::Empty:
      return "empty";
    case OneshotError::SenderDropped:
      return "sender dropped";
    case OneshotError::Stopped:
      return "stopped";
  }
  return "unknown";
}

}  // namespace tulv::util
