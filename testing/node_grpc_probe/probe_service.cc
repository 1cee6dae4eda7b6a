/*
 * Hosts a tiny gRPC service on a loopback port and checks, from the client side, that gRPC and
 * libcurl work in the current process. A started ProbeServer owns both the service and the server
 * that calls it, and its destructor ends the calls still running. The gRPC probe makes one unary
 * and one streaming call in turn and compares the answers with what the service is known to send.
 * Failures come back as text rather than exceptions, with the first one ending the probe. The TLS
 * paths of both clients take their trusted certificates from SSL_CERT_FILE when it is set.
 */
#include "testing/node_grpc_probe/probe_service.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "client/grpc_internal_api.h"
#include "client/ids.h"
#include "client/library_logging.h"
#include "client/wire_decode.h"
#include "tulv/vcs.grpc.pb.h"

namespace tulv::probe {

namespace {

// Gives nullopt only when the file cannot be opened; an empty file gives an empty string. Binary
// mode keeps the bytes as they are.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ProbeService final : public vcs::VCSService::Service {
  grpc::Status GetCommit(grpc::ServerContext*, const vcs::GetCommitRequest* request,
                         vcs::GetCommitResponse* response) override {
    *response->mutable_commit()->mutable_oid() = request->commit_oid();
    response->mutable_commit()->set_message("probe");
    return grpc::Status::OK;
  }

  grpc::Status GetBlob(grpc::ServerContext*, const vcs::GetBlobRequest*,
                       grpc::ServerWriter<vcs::BlobChunk>* writer) override {
    const std::string_view blob = kProbeBlob;
    // Integer division: the 32 bytes give a step of 10, so chunks start at 0, 10, 20 and 30 and
    // the last one holds 2 bytes. The blob must have at least three bytes, as a step of 0 would
    // never advance.
    const std::size_t third = blob.size() / 3;
    for (std::size_t at = 0; at < blob.size(); at += third) {
      vcs::BlobChunk chunk;
      chunk.set_data(std::string(blob.substr(at, third)));
      // True for the last chunk alone: 20 + 10 is short of 32, while 30 + 10 passes it.
      chunk.set_eof(at + third >= blob.size());
      // Write returns false once the stream is broken, so further chunks would reach nobody.
      if (!writer->Write(chunk)) break;
    }
    return grpc::Status::OK;
  }
};

// libcurl may call this many times for one body, and takes any return value other than the byte
// count it passed as a failed write that aborts the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::string describe(const grpc::Status& status) {
  return fmt::format("status {}: {}", static_cast<int>(status.error_code()),
                     status.error_message());
}

}  // namespace

std::unique_ptr<ProbeServer> ProbeServer::start(const std::optional<TlsFiles>& tls,
                                                std::string* error) {
  client::route_library_logging();
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (tls) {
    auto cert = read_file(tls->cert_path);
    auto key = read_file(tls->key_path);
    if (!cert || !key) {
      *error = "cannot read the certificate or key";
      return nullptr;
    }
    grpc::SslServerCredentialsOptions options;
    // The pair takes the private key first, then the certificate chain.
    options.pem_key_cert_pairs.push_back({*key, *cert});
    creds = grpc::SslServerCredentials(options);
  }
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<ProbeServer> server(new ProbeServer());
  server->service_ = std::make_unique<ProbeService>();
  grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free port. The number is written through the pointer during
  // BuildAndStart, so port_ must stay at this address until then, and it remains 0 if binding
  // fails.
  builder.AddListeningPort("127.0.0.1:0", creds, &server->port_);
  // The builder keeps only a raw pointer, so the service must outlive the server. Members are
  // destroyed in reverse order of declaration, which puts server_ before service_.
  builder.RegisterService(server->service_.get());
  server->server_ = builder.BuildAndStart();
  if (!server->server_ || server->port_ == 0) {
    *error = "the server did not start";
    return nullptr;
  }
  return server;
}

ProbeServer::~ProbeServer() {
  // A deadline of now cancels running calls instead of waiting for them. server_ is null when
  // start gave up before or during the build.
  if (server_) server_->Shutdown(std::chrono::system_clock::now());
}

std::string probe_call(const std::string& target, bool tls) {
  client::route_library_logging();
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
  if (tls) {
    grpc::SslCredentialsOptions options;
    // Without the variable the root certificates stay empty and gRPC falls back to its default
    // ones.
    if (const char* file = std::getenv("SSL_CERT_FILE")) {
      auto roots = read_file(file);
      if (!roots) return fmt::format("cannot read SSL_CERT_FILE {}", file);
      options.pem_root_certs = *roots;
    }
    creds = grpc::SslCredentials(options);
  }
  auto channel = grpc::CreateChannel(target, creds);
  // One absolute point in time for both calls, so they share the 10 seconds rather than getting 10
  // each.
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);

  const client::Oid wanted = client::blob_oid("probe");
  vcs::GetCommitRequest request;
  wanted.to_wire(request.mutable_commit_oid());
  grpc::ClientContext unary_context;
  unary_context.set_deadline(deadline);
  client::Decoded<vcs::GetCommitResponse> answer;
  const client::RpcMethod get_commit("/tulv.vcs.VCSService/GetCommit",
                                     client::RpcMethod::NORMAL_RPC);
  const grpc::Status status =
      client::blocking_unary_call(*channel, get_commit, unary_context, request, answer);
  // Two checks are needed: the first covers the call itself, the second whether the bytes that
  // arrived could be decoded.
  if (!status.ok()) return "GetCommit failed: " + describe(status);
  if (!answer.status.ok()) return "GetCommit answer undecodable: " + describe(answer.status);
  auto oid = client::Oid::from_wire(answer.message.commit().oid());
  if (!oid || *oid != wanted) return "GetCommit answered another commit";

  grpc::ClientContext stream_context;
  stream_context.set_deadline(deadline);
  vcs::GetBlobRequest blob_request;
  wanted.to_wire(blob_request.mutable_blob_oid());
  const client::RpcMethod get_blob("/tulv.vcs.VCSService/GetBlob",
                                   client::RpcMethod::SERVER_STREAMING);
  auto reader = client::open_reader<client::Decoded<vcs::BlobChunk>>(*channel, get_blob,
                                                                     stream_context, blob_request);
  std::string blob;
  client::Decoded<vcs::BlobChunk> chunk;
  bool eof = false;
  while (reader->Read(&chunk)) {
    if (!chunk.status.ok()) return "GetBlob chunk undecodable: " + describe(chunk.status);
    blob += chunk.message.data();
    // Keeps the flag of the latest chunk, so the stream passes only if its last chunk carried eof.
    eof = chunk.message.eof();
  }
  // Read returns false both at a normal end and on a failure; only the status from Finish tells
  // them apart.
  const grpc::Status end = reader->Finish();
  if (!end.ok()) return "GetBlob failed: " + describe(end);
  if (blob != kProbeBlob || !eof) return "GetBlob streamed other bytes";
  return "ok";
}

std::string probe_http_get(const std::string& url) {
  // A static local is initialised once per process, even with several threads calling. A failure
  // is kept too, and reported again by later calls.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) return "curl_global_init failed";
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return "curl_easy_init failed";
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
  // Keeps libcurl from using signals for timeouts, which matters in a process with many threads
  // such as Node.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  if (const char* file = std::getenv("SSL_CERT_FILE")) {
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, file);
  }
  const CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) return fmt::format("curl failed: {}", curl_easy_strerror(rc));
  long http_status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &http_status);
  // libcurl counts an HTTP error as a completed transfer, so the status needs its own check.
  // Redirects are not followed by default, so a 302 ends here as "HTTP status 302".
  if (http_status != 200) return fmt::format("HTTP status {}", http_status);
  return "ok: " + body;
}

}  // namespace tulv::probe
