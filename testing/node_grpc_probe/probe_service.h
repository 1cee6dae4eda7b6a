#pragma once

// A minimal version-control service for checking that gRPC works where it is hosted (inside a
// Node process, next to Node's own copies of the TLS and DNS libraries): GetCommit answers with
// the commit it was asked for, GetBlob streams a small blob in three chunks. Everything else is
// unimplemented. Also the client side of that check, and the same check for libcurl, which
// brings its own TLS and HTTP/2 libraries too.

#include <grpcpp/server.h>

#include <memory>
#include <optional>
#include <string>

namespace tulv::probe {

// The content GetBlob streams, whatever blob is asked for.
inline constexpr std::string_view kProbeBlob = "probe blob: first, second, third";

struct TlsFiles {
  std::string cert_path;
  std::string key_path;
};

class ProbeServer {
 public:
  // Listens on 127.0.0.1 on a free port, with TLS when `tls` is given. Error text on failure.
  static std::unique_ptr<ProbeServer> start(const std::optional<TlsFiles>& tls, std::string* error);
  ~ProbeServer();

  int port() const { return port_; }

 private:
  ProbeServer() = default;
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// Calls GetCommit and then GetBlob on `target` ("host:port"), over TLS when `tls` (trusting the
// certificates of the file SSL_CERT_FILE names, as the service client does). Returns "ok" or a
// description of what went wrong.
std::string probe_call(const std::string& target, bool tls);

// Fetches `url` with libcurl, trusting the certificates of SSL_CERT_FILE when it is set. Returns
// "ok: " and the body, or a description of what went wrong.
std::string probe_http_get(const std::string& url);

}  // namespace tulv::probe
