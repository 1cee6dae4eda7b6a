// gRPC over TLS with a certificate made for the test.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "testing/server/proto_convert.h"
#include "testing/server/test_server.h"
#include "tulv/vcs.grpc.pb.h"

namespace tulv::test_server {
namespace {

struct Pem {
  std::string cert;
  std::string key;
};

// Copies the text out with its length, because the pointer refers to the BIO's own buffer and
// nothing there ends it with a null. It has to run before BIO_free, which releases that buffer.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A self-signed certificate for localhost and 127.0.0.1.
Pem make_certificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Offsets in seconds from now: valid since a minute ago, so a handshake right after creation is
  // inside the period, and for one hour more.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate needs. `name` belongs to
  // `cert` and is not freed separately.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  // X509_add_ext stores a copy, so `san` is still ours to free. The extension must go in before
  // X509_sign, since the signature covers it.
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(cert, key, EVP_sha256());
  BIO* cert_bio = BIO_new(BIO_s_mem());
  BIO* key_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert_bio, cert);
  // With no cipher given the key is written unencrypted, so reading it takes no passphrase.
  PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  Pem out{bio_text(cert_bio), bio_text(key_bio)};
  BIO_free(cert_bio);
  BIO_free(key_bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

TEST(TestServerTls, ServesGrpcOverTlsWithTheGivenCertificate) {
  Pem pem = make_certificate();
  // The process id keeps test processes that run at the same time out of each other's files.
  auto dir =
      std::filesystem::temp_directory_path() / ("tulv-tls-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the contents are flushed before
  // the server reads them.
  std::ofstream(dir / "cert.pem") << pem.cert;
  std::ofstream(dir / "key.pem") << pem.key;

  TestServerOptions options;
  options.tls_cert_file = dir / "cert.pem";
  options.tls_key_file = dir / "key.pem";
  TestServer server(options);
  auto repo = server.model().create_repository("acme", "site");
  auto started = server.start();
  // Removed before the assertion, so a failed start leaves nothing behind. The call below
  // therefore runs with both files already gone.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(started.has_value()) << started.error();

  grpc::SslCredentialsOptions trust;
  // The self-signed certificate is its own root, so it alone is enough to verify the server.
  trust.pem_root_certs = pem.cert;
  grpc::ChannelArguments args;
  // The certificate is checked against this name, whatever form the server's address takes.
  args.SetSslTargetNameOverride("localhost");
  auto channel =
      grpc::CreateCustomChannel(server.grpc_address(), grpc::SslCredentials(trust), args);
  auto stub = vcs::VCSService::NewStub(channel);
  vcs::ResolveRefRequest req;
  req.set_repo_id(repo->id());
  req.set_ref_name("refs/heads/main");
  vcs::ResolveRefResponse resp;
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer " + options.api_key);
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  grpc::Status st = stub->ResolveRef(&ctx, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.ref().ref_name(), "refs/heads/main");

  // A plaintext client cannot talk to it.
  auto plain = vcs::VCSService::NewStub(
      grpc::CreateChannel(server.grpc_address(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext plain_ctx;
  plain_ctx.AddMetadata("authorization", "Bearer " + options.api_key);
  plain_ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  EXPECT_FALSE(plain->ResolveRef(&plain_ctx, req, &resp).ok());
}

TEST(TestServerTls, MissingCertificateFilesFailTheStart) {
  TestServerOptions options;
  options.tls_cert_file = "/nonexistent/cert.pem";
  options.tls_key_file = "/nonexistent/key.pem";
  TestServer server(options);
  auto started = server.start();
  ASSERT_FALSE(started.has_value());
  // Both files are missing, and the certificate is the one reported.
  EXPECT_EQ(started.error(), "cannot read TLS certificate /nonexistent/cert.pem");
}

}  // namespace
}  // namespace tulv::test_server
