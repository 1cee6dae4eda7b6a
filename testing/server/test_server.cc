/*
 * Runs the gRPC side of the test service around one service object that is created with the server
 * and shares its model and controls. Starting picks plain or TLS credentials, binds the address
 * and notes the port. A failed start may be tried again, but a stop is final.
 */
#include "testing/server/test_server.h"

#include <climits>
#include <fstream>
#include <sstream>

namespace tulv::test_server {

namespace {

// Nullopt means the file cannot be opened; an empty file gives an empty string.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Cuts at the last colon, so "[::1]:0" gives "[::1]".
std::string host_of(const std::string& listen) {
  std::size_t colon = listen.rfind(':');
  return colon == std::string::npos ? listen : listen.substr(0, colon);
}

}  // namespace

TestServer::TestServer(TestServerOptions options)
    : options_(std::move(options)),
      model_(std::make_shared<Model>()),
      controls_(std::make_shared<TestControls>()),
      service_(std::make_unique<VcsService>(model_, controls_, options_.api_key)) {}

TestServer::~TestServer() { stop(); }

std::expected<void, std::string> TestServer::start() {
  if (server_) return std::unexpected("the server is already running");
  if (stopped_) return std::unexpected("the server was stopped");
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  // Either path alone turns TLS on, so a forgotten second one is an error and not a silent
  // plain-text server.
  if (!options_.tls_cert_file.empty() || !options_.tls_key_file.empty()) {
    auto cert = read_file(options_.tls_cert_file);
    auto key = read_file(options_.tls_key_file);
    if (!cert) return std::unexpected("cannot read TLS certificate " + options_.tls_cert_file);
    if (!key) return std::unexpected("cannot read TLS key " + options_.tls_key_file);
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({*key, *cert});
    credentials = grpc::SslServerCredentials(ssl);
  }
  grpc::ServerBuilder builder;
  // `port_` is filled in by `BuildAndStart`, not by this call.
  builder.AddListeningPort(options_.listen, credentials, &port_);
  builder.RegisterService(service_.get());
  // Clients send file contents inline, with no limit of their own.
  builder.SetMaxReceiveMessageSize(INT_MAX);
  builder.SetMaxSendMessageSize(INT_MAX);
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) {
    server_.reset();
    return std::unexpected("cannot listen on " + options_.listen);
  }
  return {};
}

void TestServer::stop() {
  stopped_ = true;
  service_->stop();
  if (!server_) return;
  // Calls still running after two seconds are cancelled, so `Wait` is not held up by a client that
  // never finishes.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server_->Wait();
  server_.reset();
}

// Holds the real port only after a successful start.
std::string TestServer::grpc_address() const {
  return host_of(options_.listen) + ":" + std::to_string(port_);
}

}  // namespace tulv::test_server
