/*
 * Collects CA certificates into one PEM text for the gRPC channel's TLS setup. `load_trust_roots`
 * picks the sources: the two environment variables if either is non-empty, otherwise the system
 * bundles and then the system directory. Each source ends in `append_unique`, which parses the
 * certificates and writes them out again. One `seen` set runs through a whole load, so a
 * certificate found in several files appears once.
 */
#include "client/trust_roots.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <unordered_set>
#include <vector>

namespace tulv::client {
namespace {

// Where Linux distributions keep their CA bundle, most common first.
constexpr const char* kSystemBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
constexpr const char* kSystemCertDir = "/etc/ssl/certs";

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// Returns how many certificates were new, so a file holding only known ones counts as 0. Writing
// each one afresh leaves behind any text between the blocks of the source. The key is the DER
// encoding, which makes copies with different PEM layout equal.
std::size_t append_unique(std::string_view pem, std::string& out,
                          std::unordered_set<std::string>& seen) {
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!in) return 0;
  std::size_t added = 0;
  for (;;) {
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    // A null pointer makes `i2d_X509` allocate the buffer, which is ours to free once copied.
    unsigned char* der = nullptr;
    int der_len = i2d_X509(cert.get(), &der);
    if (der_len <= 0) continue;
    std::string key(reinterpret_cast<char*>(der), static_cast<std::size_t>(der_len));
    OPENSSL_free(der);
    if (!seen.insert(std::move(key)).second) continue;
    std::unique_ptr<BIO, BioFree> mem(BIO_new(BIO_s_mem()));
    if (!mem || PEM_write_bio_X509(mem.get(), cert.get()) != 1) continue;
    // `data` points into the buffer owned by `mem`, so it is copied out before this pass ends.
    char* data = nullptr;
    long len = BIO_get_mem_data(mem.get(), &data);
    out.append(data, static_cast<std::size_t>(len));
    ++added;
  }
  // The loop ends on the "no start line" error of the last read; it is not a failure.
  ERR_clear_error();
  return added;
}

// Every regular file of the directory (links followed), in name order so the result is stable.
std::size_t append_directory(const std::filesystem::path& dir, std::string& out,
                             std::unordered_set<std::string>& seen) {
  // With the error code, a directory that cannot be opened is walked as an empty one instead of
  // throwing.
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file(ec)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::size_t added = 0;
  for (const auto& file : files) {
    if (auto text = read_file(file)) added += append_unique(*text, out, seen);
  }
  return added;
}

}  // namespace

// The set starts empty on every call: duplicates within `pem` are dropped, but certificates
// already in `out` are not compared.
std::size_t append_certificates(std::string_view pem, std::string& out) {
  std::unordered_set<std::string> seen;
  return append_unique(pem, out, seen);
}

std::expected<std::string, std::string> load_trust_roots() {
  const char* cert_file = std::getenv("SSL_CERT_FILE");
  const char* cert_dir = std::getenv("SSL_CERT_DIR");
  std::string roots;
  std::unordered_set<std::string> seen;
  // An empty variable counts as unset. Once either one is set the system's locations are not
  // consulted, even if nothing loads; that case is an error.
  if ((cert_file && *cert_file) || (cert_dir && *cert_dir)) {
    if (cert_file && *cert_file) {
      if (auto text = read_file(cert_file)) append_unique(*text, roots, seen);
    }
    if (cert_dir && *cert_dir) {
      // SSL_CERT_DIR may list several directories, as OpenSSL reads it.
      std::string_view dirs(cert_dir);
      // "/a::/b" reads "/a", skips the empty part, then reads "/b", where no colon remains and the
      // loop stops.
      while (!dirs.empty()) {
        auto colon = dirs.find(':');
        std::string_view one = dirs.substr(0, colon);
        if (!one.empty()) append_directory(std::string(one), roots, seen);
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
      }
    }
    if (roots.empty()) {
      return std::unexpected("no trust root could be loaded from SSL_CERT_FILE or SSL_CERT_DIR");
    }
    return roots;
  }
  // The first bundle that yields a certificate wins and bundles are not merged, so `roots` is
  // still empty whenever the next one is tried.
  for (const char* bundle : kSystemBundles) {
    if (auto text = read_file(bundle)) {
      if (append_unique(*text, roots, seen) > 0) return roots;
    }
  }
  if (append_directory(kSystemCertDir, roots, seen) > 0) return roots;
  return std::unexpected("no trust root found in the system's certificate bundle");
}

}  // namespace tulv::client
