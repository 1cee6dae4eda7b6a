#include "napi/core_construction.h"

namespace tulv::napi {

// The path layer is not part of the build yet: an instance holds no core, and its methods have
// nothing to run on.
std::expected<std::shared_ptr<path::TulvFs>, JsError> construct_core(
    data::CoreOptions /*options*/, data::RuntimeOptions /*runtime*/) {
  return std::shared_ptr<path::TulvFs>();
}

}  // namespace tulv::napi
