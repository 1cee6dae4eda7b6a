/*
 * Checks how a service client is built from its configuration and the environment, and how the
 * version-control client made from it behaves on calls. Tests without a server look at the built
 * client or at the kind of build error. Others make a real `get_commit` call, because an
 * unreachable address, an unusable key or an untrusted certificate shows there and not at
 * creation. The trust root variables belong to the whole process, so a scoped guard sets them and
 * must be alive while the client is created.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "client/header_value.h"
#include "client/service_client.h"
#include "client/vcs_client.h"
#include "vcs_fixture.h"

namespace tulv::client {
namespace {

// Names are compared exactly, so callers pass them in lower case. The marker for a missing header
// differs from a header with an empty value.
std::string header(const ServiceClient& client, std::string_view name) {
  for (const auto& h : client.default_headers()) {
    if (h.name == name) return h.value;
  }
  return "<absent>";
}

// Sets or clears an environment variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied at once, since the pointer from `getenv` may not survive the `setenv` below.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was unset before is removed again rather than left empty, which would not be
  // the same to code that reads it.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not copied: the name must outlive the guard, as a literal does.
  const char* name_;
  // Empty if the variable was not set; a variable set to "" is kept as an empty string.
  std::optional<std::string> old_;
};

TEST(ServiceClientBuild, EmptyConfigTakesEveryDefault) {
  // The default version-control address uses TLS, so trust roots are loaded; clearing both
  // variables keeps the settings of the machine out of the result.
  ScopedEnv file("SSL_CERT_FILE", nullptr);
  ScopedEnv dir("SSL_CERT_DIR", nullptr);
  auto client = ServiceClient::create({});
  ASSERT_TRUE(client.has_value()) << client.error().debug_string();
  EXPECT_EQ((*client)->base_url(), "https://api.tulv.dev/v1");
  EXPECT_EQ(header(**client, "accept"), "*/*");
  EXPECT_TRUE(header(**client, "user-agent").starts_with("tulv-dev/0.0.0 ("));
  EXPECT_TRUE(header(**client, "user-agent").ends_with(")"));
  EXPECT_EQ(header(**client, "authorization"), "<absent>");
  EXPECT_TRUE((*client)->vcs_tls());
  EXPECT_EQ((*client)->vcs_target(), "vcs.tulv.dev:443");
  EXPECT_EQ((*client)->retry(), RetryConfig{});
  EXPECT_EQ((*client)->retry().max_elapsed_time, std::chrono::seconds(30));
}

TEST(ServiceClientBuild, KeysAndUserAgentsByTheHeaderRule) {
  struct Case {
    std::string key;
    bool ok;
  };
  // A tab and bytes above 0x7f pass, while line breaks, the zero byte and 0x7f are refused. An
  // empty key is valid and still sends "Bearer " with nothing after it, unlike a key that is not
  // set, which sends no header. The explicit length keeps the zero byte in its key.
  const Case cases[] = {
      {"abc", true},   {"a\tb", true},  {"caf\xc3\xa9", true},           {"", true},
      {"a\nb", false}, {"a\rb", false}, {std::string("a\0b", 3), false}, {"a\x7f", false},
  };
  for (const Case& c : cases) {
    ClientConfig config;
    config.api_key = c.key;
    // A plain address needs no trust roots, and creation does not fail for want of a listener, so
    // the header rule alone decides.
    config.vcs_url = "http://127.0.0.1:1";
    auto client = ServiceClient::create(config);
    EXPECT_EQ(client.has_value(), c.ok) << "key " << c.key;
    if (client) {
      EXPECT_EQ(header(**client, "authorization"), "Bearer " + c.key);
    } else {
      EXPECT_EQ(client.error().kind(), ClientBuildError::Kind::InvalidHeader);
    }
  }
  ClientConfig bad_agent;
  bad_agent.user_agent = "agent\n";
  bad_agent.vcs_url = "http://127.0.0.1:1";
  auto client = ServiceClient::create(bad_agent);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().kind(), ClientBuildError::Kind::InvalidHeader);
}

TEST(ServiceClientBuild, AddressesDecideTlsAndFailures) {
  struct Case {
    std::string base_url;
    std::string vcs_url;
    // Empty when the build must succeed; `tls` is compared in that case alone.
    std::optional<ClientBuildError::Kind> error;
    bool tls;
  };
  using K = ClientBuildError::Kind;
  const Case cases[] = {
      {"http://localhost:8080/v1", "HTTPS://127.0.0.1:5443", std::nullopt, true},
      {"http://localhost:8080/v1", "http://127.0.0.1:5000", std::nullopt, false},
      {"http://localhost:8080/v1", "127.0.0.1:5000", std::nullopt, false},
      {"http://localhost:8080/v1", "localhost:5000", std::nullopt, false},
      {"localhost:8080/v1", "http://127.0.0.1:5000", K::BaseUrl, false},
      {"/v1", "http://127.0.0.1:5000", K::BaseUrl, false},
      {"http://localhost:99999/v1", "http://127.0.0.1:5000", K::BaseUrl, false},
      {"http://localhost:8080/v1", "http://127.0.0.1:notaport", K::InvalidVcsUrl, false},
      {"http://localhost:8080/v1", "http://", K::InvalidVcsUrl, false},
      {"http://localhost:8080/v1", "http://a b", K::InvalidVcsUrl, false},
  };
  ScopedEnv file("SSL_CERT_FILE", nullptr);
  ScopedEnv dir("SSL_CERT_DIR", nullptr);
  for (const Case& c : cases) {
    ClientConfig config;
    config.base_url = c.base_url;
    config.vcs_url = c.vcs_url;
    auto client = ServiceClient::create(config);
    if (c.error) {
      ASSERT_FALSE(client.has_value()) << c.base_url << " " << c.vcs_url;
      EXPECT_EQ(client.error().kind(), *c.error) << c.base_url << " " << c.vcs_url;
      if (*c.error == K::BaseUrl) {
        EXPECT_EQ(client.error().to_string(), "parsing base url");
      }
    } else {
      ASSERT_TRUE(client.has_value()) << c.vcs_url << ": " << client.error().debug_string();
      EXPECT_EQ((*client)->vcs_tls(), c.tls) << c.vcs_url;
    }
  }
}

TEST(ServiceClientBuild, OrgClientAddsTheVersionPathOnce) {
  auto client = build_org_client("k", "http://localhost:8080", "http://127.0.0.1:5000");
  ASSERT_TRUE(client.has_value());
  // This builder takes the bare host and appends `/v1`, whereas `ServiceClient::create` is given a
  // base URL that already contains the path.
  EXPECT_EQ((*client)->base_url(), "http://localhost:8080/v1");
  EXPECT_EQ(header(**client, "authorization"), "Bearer k");
  EXPECT_EQ((*client)->api_key(), "k");
}

TEST(ServiceClientBuild, TrustRootsComeFromTheEnvironment) {
  // The process id keeps runs at the same time from sharing a directory.
  auto dir = std::filesystem::temp_directory_path() / ("tulv-roots-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto empty = dir / "empty.pem";
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // client reads it.
  std::ofstream(empty) << "no certificates here\n";
  ClientConfig config;
  config.vcs_url = "https://127.0.0.1:5443";
  {
    // A file without certificates is a build error; there is no fallback to the roots of the
    // system.
    ScopedEnv file("SSL_CERT_FILE", empty.c_str());
    ScopedEnv cert_dir("SSL_CERT_DIR", nullptr);
    auto client = ServiceClient::create(config);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().kind(), ClientBuildError::Kind::Tls);
  }
  {
    // A directory with one real certificate is enough.
    std::filesystem::copy_file("/etc/ssl/certs/ca-certificates.crt", dir / "bundle.pem",
                               std::filesystem::copy_options::overwrite_existing);
    // The file still yields nothing, and the directory holds it too beside the bundle. Sources
    // without certificates do no harm as long as another one supplies a root.
    ScopedEnv file("SSL_CERT_FILE", empty.c_str());
    ScopedEnv cert_dir("SSL_CERT_DIR", dir.c_str());
    auto client = ServiceClient::create(config);
    EXPECT_TRUE(client.has_value());
  }
  std::filesystem::remove_all(dir);
}

TEST(HeaderRules, GrpcMetadataIsStricterThanHttp) {
  // The same value goes through both rules: a tab and the byte 0xff may stand in an HTTP header
  // but not in gRPC metadata, which takes printable ASCII. Both accept less than arbitrary bytes,
  // so a key valid for REST can still be unusable here.
  EXPECT_TRUE(is_valid_header_value("Bearer a\tb"));
  EXPECT_FALSE(is_valid_grpc_metadata_value("Bearer a\tb"));
  EXPECT_TRUE(is_valid_header_value("Bearer \xff"));
  EXPECT_FALSE(is_valid_grpc_metadata_value("Bearer \xff"));
  EXPECT_TRUE(is_valid_grpc_metadata_value("Bearer ~!"));
  EXPECT_TRUE(is_valid_grpc_metadata_value(""));
}

using VcsCredentials = testing::VcsFixture;

TEST_F(VcsCredentials, KeysGrpcCannotCarryAreSentEmptyInsteadOfCrashing) {
  // The key goes straight to the version-control client, so even "a\nb", which the service client
  // would refuse, gets this far.
  for (std::optional<std::string> key :
       {std::optional<std::string>("a\tb"), std::optional<std::string>("caf\xc3\xa9"),
        std::optional<std::string>("a\nb"), std::optional<std::string>()}) {
    // Forgets the calls of the previous key, so that the count below covers this one.
    controls().clear_calls();
    auto vcs = VcsClient::create(*service_, key, repo_->id(), RetryConfig{});
    EXPECT_EQ(vcs->authorization(), "");
    auto commit = vcs->get_commit(main_commit_);
    ASSERT_FALSE(commit.has_value());
    EXPECT_EQ(commit.error().code(), grpc::StatusCode::UNAUTHENTICATED);
    auto calls = controls().calls("GetCommit");
    // One call means that the refusal was not retried. The header is present with an empty value,
    // not left out.
    ASSERT_EQ(calls.size(), 1u);
    auto auth = calls[0].metadata.find("authorization");
    ASSERT_NE(auth, calls[0].metadata.end());
    EXPECT_EQ(auth->second, "");
  }
}

TEST_F(VcsCredentials, UnreachableServiceFailsOnlyItsCalls) {
  ClientConfig config;
  config.vcs_url = "http://127.0.0.1:1";
  config.api_key = "k";
  // UNAVAILABLE is a retried code, so the waits between attempts go through the clock of the
  // fixture.
  config.retry_env = clock_.env();
  auto service = ServiceClient::create(config);
  ASSERT_TRUE(service.has_value());
  auto vcs = VcsClient::create(**service, "repo");
  auto commit = vcs->get_commit(main_commit_);
  ASSERT_FALSE(commit.has_value());
  EXPECT_EQ(commit.error().code(), grpc::StatusCode::UNAVAILABLE);
}

TEST(ServiceClientTls, TrustsExactlyTheRootsItWasGiven) {
  const auto fixtures = std::filesystem::path(TULV_SOURCE_DIR) / "testing/fixtures/tls";
  test_server::TestServerOptions options;
  options.api_key = testing::kApiKey;
  options.tls_cert_file = (fixtures / "localhost.pem").string();
  options.tls_key_file = (fixtures / "localhost.key").string();
  test_server::TestServer server(options);
  auto repo = server.model().create_repository("acme", "site");
  ASSERT_TRUE(server.start().has_value());
  auto main = repo->resolve_ref("refs/heads/main");
  ASSERT_TRUE(main.has_value());

  struct Case {
    std::string roots;
    bool reachable;
  };
  // The server is the same in both cases; just the roots differ. The fixture authority vouches for
  // its certificate and the system bundle does not.
  const Case cases[] = {{(fixtures / "ca.pem").string(), true},
                        {"/etc/ssl/certs/ca-certificates.crt", false}};
  for (const Case& c : cases) {
    ScopedEnv file("SSL_CERT_FILE", c.roots.c_str());
    ScopedEnv dir("SSL_CERT_DIR", nullptr);
    // A new clock for each case, so the sleeps recorded belong to this case alone.
    testing::FakeRetryClock clock;
    ClientConfig config;
    config.api_key = testing::kApiKey;
    config.vcs_url = "https://localhost:" + std::to_string(server.port());
    config.retry_env = clock.env();
    auto service = ServiceClient::create(config);
    // Creation succeeds with the wrong roots too, since they are valid certificates; the mismatch
    // appears at the handshake.
    ASSERT_TRUE(service.has_value()) << service.error().debug_string();
    EXPECT_TRUE((*service)->vcs_tls());
    auto vcs = VcsClient::create(**service, repo->id());
    auto commit = vcs->get_commit(CommitId(testing::to_oid(main->target)));
    EXPECT_EQ(commit.has_value(), c.reachable)
        << c.roots << ": " << (commit ? "" : commit.error().to_string());
    if (!c.reachable) {
      // A certificate that is not trusted fails every handshake alike: not retried.
      EXPECT_EQ(commit.error().code(), grpc::StatusCode::UNKNOWN);
      // Only the start is compared, as the rest describes the particular failure.
      EXPECT_TRUE(commit.error().message().starts_with("TLS handshake with the service failed: "))
          << commit.error().message();
      EXPECT_TRUE(clock.sleeps().empty());
    }
  }
}

}  // namespace
}  // namespace tulv::client
