#pragma once

// The trust roots of the gRPC channel's TLS: the certificates of the file named by SSL_CERT_FILE
// and of the directory named by SSL_CERT_DIR when either is set, else the system's CA bundle.
// Read once per client construction; nothing is cached.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tulv::client {

// The roots as one PEM text (each certificate once), or why none could be loaded.
std::expected<std::string, std::string> load_trust_roots();

// The certificates found in `pem` (PEM text of any number of certificates), re-encoded as PEM and
// appended to `out` unless already there. Returns how many were added.
std::size_t append_certificates(std::string_view pem, std::string& out);

}  // namespace tulv::client
