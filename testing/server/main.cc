// tulv-dev-server: the in-memory test service as a process, for tests in other languages and for
// trying the system by hand.
//
//   tulv-dev-server --org ORG --repo NAME [--repo NAME ...] --api-key KEY [--seed-dir DIR]
//                   [--grpc-listen HOST:PORT] [--rest-listen HOST:PORT]
//                   [--tls-cert FILE --tls-key FILE] [--standing-delay-ms MS]
//
// --standing-delay-ms makes every gRPC call and every REST request wait MS milliseconds before it
// is served, as if the service were that far away; the admin command `standing_delay` changes it.
//
// Once listening it prints one line of JSON on standard output:
//   {"grpc":"127.0.0.1:PORT","rest":"http://127.0.0.1:PORT/v1","admin":"http://...:PORT/admin",...}
// Afterwards every line on standard input is a test-control command (see admin_commands.h),
// answered by one line on standard output; POST /admin on the REST port takes the same commands.
// It stops on SIGTERM or SIGINT, or when standard input closes, so that it never outlives the
// test that started it (which therefore keeps a pipe to it open: /dev/null stops it at once).

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/server/admin_commands.h"
#include "testing/server/json_text.h"
#include "testing/server/rest/rest_server.h"
#include "testing/server/test_server.h"

namespace {

using tulv::test_server::SeedFile;

using tulv::test_server::kMaxStandingDelayMs;

struct Options {
  std::string org;
  std::vector<std::string> repos;
  std::string api_key;
  std::string seed_dir;
  std::string grpc_listen = "127.0.0.1:0";
  std::string rest_listen = "127.0.0.1:0";
  std::string tls_cert;
  std::string tls_key;
  long standing_delay_ms = 0;
};

constexpr const char* kUsage =
    "usage: tulv-dev-server --org ORG --repo NAME [--repo NAME ...] --api-key KEY\n"
    "         [--seed-dir DIR] [--grpc-listen HOST:PORT] [--rest-listen HOST:PORT]\n"
    "         [--tls-cert FILE --tls-key FILE] [--standing-delay-ms MS]\n";

// Printed after the usage by --help.
constexpr const char* kAbout =
    "The in-memory test service: once listening it prints its addresses as one line of JSON,\n"
    "then answers each line of standard input as a test-control command; it stops when standard\n"
    "input closes, on SIGTERM or on SIGINT.\n";

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "tulv-dev-server: " << problem << "\n" << kUsage;
  std::exit(2);
}

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage << kAbout;
      std::exit(0);
    }
    if (i + 1 >= argc) usage("missing value after " + flag);
    std::string value = argv[++i];
    if (flag == "--org") {
      o.org = value;
    } else if (flag == "--repo") {
      o.repos.push_back(value);
    } else if (flag == "--api-key") {
      o.api_key = value;
    } else if (flag == "--seed-dir") {
      o.seed_dir = value;
    } else if (flag == "--grpc-listen") {
      o.grpc_listen = value;
    } else if (flag == "--rest-listen") {
      o.rest_listen = value;
    } else if (flag == "--tls-cert") {
      o.tls_cert = value;
    } else if (flag == "--tls-key") {
      o.tls_key = value;
    } else if (flag == "--standing-delay-ms") {
      char* end = nullptr;
      errno = 0;
      o.standing_delay_ms = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || errno != 0 || o.standing_delay_ms < 0 ||
          o.standing_delay_ms > kMaxStandingDelayMs) {
        usage("--standing-delay-ms takes a whole number of milliseconds from 0 to " +
              std::to_string(kMaxStandingDelayMs) + ", got " + value);
      }
    } else {
      usage("unknown flag " + flag);
    }
  }
  if (o.org.empty()) usage("--org is required");
  if (o.repos.empty()) usage("at least one --repo is required");
  if (o.api_key.empty()) usage("--api-key is required");
  if (o.tls_cert.empty() != o.tls_key.empty()) usage("--tls-cert and --tls-key go together");
  return o;
}

// The files below `dir` as the first commit holds them: executables keep their mode, symbolic
// links become links; ".git" is left out, as git itself would.
std::map<std::string, SeedFile> read_seed_dir(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, SeedFile> files;
  fs::recursive_directory_iterator it(dir), end;
  for (; it != end; ++it) {
    const fs::directory_entry& entry = *it;
    if (entry.path().filename() == ".git") {
      if (entry.is_directory()) it.disable_recursion_pending();
      continue;
    }
    std::string rel = entry.path().lexically_relative(dir).generic_string();
    if (entry.is_symlink()) {
      files[rel] =
          SeedFile{fs::read_symlink(entry.path()).string(), tulv::test_server::kModeSymlink};
    } else if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      bool exec = (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
      files[rel] = SeedFile{
          content.str(), exec ? tulv::test_server::kModeExecutable : tulv::test_server::kModeFile};
    }
  }
  return files;
}

std::pair<std::string, std::uint16_t> split_host_port(const std::string& listen) {
  std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos) usage("expected HOST:PORT, got " + listen);
  int port = std::atoi(listen.c_str() + colon + 1);
  if (port < 0 || port > 65535) usage("bad port in " + listen);
  return {listen.substr(0, colon), static_cast<std::uint16_t>(port)};
}

// Ends the process's wait in `main` once, from whichever source asks first.
class StopSignal {
 public:
  void request() {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stop_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
};

std::mutex stdout_mu;

void print_line(const std::string& line) {
  std::lock_guard lock(stdout_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Signals are taken by one thread with sigwait; every thread started later inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  Options options = parse_args(argc, argv);
  std::map<std::string, SeedFile> seed;
  if (!options.seed_dir.empty()) {
    try {
      seed = read_seed_dir(options.seed_dir);
    } catch (const std::exception& e) {
      usage(std::string("cannot read --seed-dir: ") + e.what());
    }
  }

  tulv::test_server::TestServer server({.api_key = options.api_key,
                                        .listen = options.grpc_listen,
                                        .tls_cert_file = options.tls_cert,
                                        .tls_key_file = options.tls_key});
  server.model().add_org(options.org);
  nlohmann::json repos = nlohmann::json::object();
  for (const std::string& name : options.repos) {
    auto repo = server.model().create_repository(options.org, name, seed);
    auto record = repo->record();
    repos[name] = {{"id", record.id}, {"head_change_id", record.head_change_id}};
  }
  server.controls().set_standing_delay(std::chrono::milliseconds(options.standing_delay_ms));
  if (auto started = server.start(); !started) {
    std::cerr << "tulv-dev-server: " << started.error() << "\n";
    return 1;
  }

  tulv::test_server::AdminCommands admin(server, options.org);
  auto [rest_host, rest_port] = split_host_port(options.rest_listen);
  tulv::test_server::RestServerOptions rest_options;
  rest_options.directory = server.shared_model();
  rest_options.api_key = options.api_key;
  rest_options.host = rest_host;
  rest_options.port = rest_port;
  rest_options.standing_delay = [controls = server.shared_controls()] {
    return controls->standing_delay();
  };
  rest_options.fallback = [&admin](const tulv::test_server::HttpRequest& request)
      -> std::optional<tulv::test_server::RestResponse> {
    if (request.path != "/admin" || request.method != "POST") return std::nullopt;
    return tulv::test_server::RestResponse{200, admin.handle_text(request.body)};
  };
  auto rest = tulv::test_server::RestServer::start(std::move(rest_options));
  if (!rest) {
    std::cerr << "tulv-dev-server: REST server: " << rest.error() << "\n";
    return 1;
  }
  std::string rest_root = "http://" + rest_host + ":" + std::to_string((*rest)->port());

  print_line(tulv::test_server::dump_json(nlohmann::json{{"grpc", server.grpc_address()},
                                                         {"rest", (*rest)->base_url()},
                                                         {"admin", rest_root + "/admin"},
                                                         {"tls", !options.tls_cert.empty()},
                                                         {"org", options.org},
                                                         {"repos", repos}}));

  StopSignal stop;
  std::thread([&stop, signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    stop.request();
  }).detach();
  std::thread([&stop, &admin] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      // One bad command must not end the server that every later command needs.
      try {
        print_line(admin.handle_text(line));
      } catch (const std::exception& e) {
        print_line(tulv::test_server::dump_json(
            nlohmann::json{{"ok", false}, {"error", std::string("internal: ") + e.what()}}));
      }
    }
    stop.request();
  }).detach();

  stop.wait();
  (*rest)->stop();
  server.stop();
  std::fflush(stdout);
  // The reader threads may still be blocked in their reads; leave without running destructors
  // that could race them.
  std::_Exit(0);
}
