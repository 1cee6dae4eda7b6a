#pragma once

// The in-memory test service as one object: the model, the test controls and a real gRPC server
// on a loopback port. C++ tests start one in process; the `tulv-dev-server` executable wraps one.
//
//   TestServer server({.api_key = "k"});
//   auto repo = server.model().create_repository("acme", "site");
//   server.start();                       // 127.0.0.1, any free port
//   ... connect a client to server.grpc_address() with "authorization: Bearer k" ...
//   server.controls().fail_next("GetBlob", 2, grpc::StatusCode::UNAVAILABLE, "down");
//
// Thread-safety: `model()` and `controls()` are safe from any thread; `start` and `stop` are
// called by the owner. Lifetime: the destructor stops the server, ending open streams and parked
// calls first, and waits for the calls in flight to return (they return promptly).

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "testing/server/controls.h"
#include "testing/server/model.h"
#include "testing/server/vcs_service.h"

namespace tulv::test_server {

struct TestServerOptions {
  std::string api_key = "test-api-key";
  std::string listen = "127.0.0.1:0";  // host:port; port 0 picks a free one
  // PEM files: when both are set gRPC is served over TLS.
  std::string tls_cert_file = "";
  std::string tls_key_file = "";
};

class TestServer {
 public:
  explicit TestServer(TestServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Binds and starts serving; fails with a text naming what went wrong. A stopped server does
  // not start again.
  std::expected<void, std::string> start();
  // Ends open streams and parked calls, then shuts the server down; idempotent.
  void stop();

  Model& model() { return *model_; }
  std::shared_ptr<Model> shared_model() const { return model_; }
  TestControls& controls() { return *controls_; }
  std::shared_ptr<TestControls> shared_controls() const { return controls_; }
  const TestServerOptions& options() const { return options_; }

  int port() const { return port_; }
  // "127.0.0.1:PORT" (the host of the listen address).
  std::string grpc_address() const;

 private:
  TestServerOptions options_;
  std::shared_ptr<Model> model_;
  std::shared_ptr<TestControls> controls_;
  std::unique_ptr<VcsService> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  bool stopped_ = false;
};

}  // namespace tulv::test_server
