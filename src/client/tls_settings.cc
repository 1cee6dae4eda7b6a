#include "client/tls_settings.h"

#include <cstdlib>

namespace tulv::client {

void offer_grpc_cipher_suites() {
  // Not overwriting: a value the host set, even an empty one, stays.
  ::setenv(kGrpcCipherSuitesVariable, kGrpcCipherSuites, 0);
}

}  // namespace tulv::client
