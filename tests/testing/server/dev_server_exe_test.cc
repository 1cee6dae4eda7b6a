// The tulv-dev-server executable: its first line, its commands on standard input, and how it
// stops.

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/testing/server/http_probe.h"
#include "tulv/vcs.grpc.pb.h"

// POSIX leaves this declaration to the program; passing it on gives the child this process's
// environment.
extern char** environ;

namespace tulv::test_server {
namespace {

using nlohmann::json;

// The server as a child process with pipes to its standard input and output.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int in[2];
    int out[2];
    // Close-on-exec keeps the original pipe ends out of the child. Otherwise it would hold the
    // write end of its own standard input and never see it end. The copies that dup2 makes at 0
    // and 1 do not inherit the flag.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    // Insert before taking any pointers: the insertion may move the strings, and `argv` points
    // into their buffers.
    args.insert(args.begin(), TULV_DEV_SERVER_PATH);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of the write end closed, reading `stdout_` reports the end of output
    // once the child exits; left open, it would wait for the timeout instead.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    if (stdin_ >= 0) close(stdin_);
    close(stdout_);
    // A child that was already reaped must not be signalled, since its pid may belong to another
    // process by now. One still running is killed and then waited for, so that no zombie stays
    // behind.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The next line of output, or "" after 20 s or at the end.
  std::string read_line() {
    // One read may bring several lines or part of one. What follows the first newline stays in
    // `buffer_` for the next call: after "a\nb" the call returns "a" and keeps "b".
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{stdout_, POLLIN, 0};
      // The 20 s apply to each wait for data, so the count starts again whenever a piece arrives.
      if (poll(&p, 1, 20000) <= 0) return "";
      char chunk[4096];
      ssize_t n = read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void write_line(const std::string& line) {
    std::string text = line + "\n";
    // A single write must take the whole text; the commands here are far shorter than a pipe's
    // capacity.
    ASSERT_EQ(write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_stdin() {
    close(stdin_);
    // Tells the destructor that the descriptor is gone, so that it does not close a number that
    // may have been reused.
    stdin_ = -1;
  }
  void signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // The exit status once the child has exited, or -1 if it runs on for 20 s.
  int wait_exit() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      // Polls without blocking so that the deadline holds even if the child never exits.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Death by a signal is reported as the shell does it: an unhandled SIGTERM (15) gives 143,
        // which cannot pass for a clean 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool exited_ = false;
  std::string buffer_;
};

const std::vector<std::string> kArgs = {"--org",  "acme", "--repo",    "site",
                                        "--repo", "docs", "--api-key", "k"};

TEST(DevServerExecutable, PrintsWhereItListensAndAnswersCommandsUntilStdinCloses) {
  Child child(kArgs);
  // If the server failed to start, the line is empty and the parse throws, which ends the test
  // here.
  json info = json::parse(child.read_line());
  EXPECT_TRUE(info["grpc"].get<std::string>().starts_with("127.0.0.1:"));
  EXPECT_TRUE(info["rest"].get<std::string>().starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(info["rest"].get<std::string>().ends_with("/v1"));
  EXPECT_TRUE(info["repos"].contains("site"));
  EXPECT_TRUE(info["repos"].contains("docs"));

  child.write_line(R"({"cmd":"repo","repo":"docs","id":"x"})");
  json answer = json::parse(child.read_line());
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["id"], "x");
  EXPECT_EQ(answer["default_bookmark"], "main");

  child.close_stdin();
  EXPECT_EQ(child.wait_exit(), 0);
}

TEST(DevServerExecutable, StopsCleanlyOnSigterm) {
  Child child(kArgs);
  // The first line shows that the server is up; a signal sent sooner could arrive before it is
  // ready to handle one.
  ASSERT_FALSE(child.read_line().empty());
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
}

std::uint16_t rest_port(const json& info) {
  std::string rest = info["rest"].get<std::string>();
  std::size_t colon = rest.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(rest.substr(colon + 1)));
}

// "connection: close" is needed because `http_exchange` reads until the server closes. The length
// counts bytes, so bodies that are not UTF-8 are framed correctly.
std::string admin_request(const std::string& body) {
  return "POST /admin HTTP/1.1\r\nhost: x\r\nconnection: close\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(DevServerExecutable, CommandsThatAreNotUtf8GetAnErrorAndTheServerGoesOn) {
  Child child(kArgs);
  json info = json::parse(child.read_line());
  std::uint16_t port = rest_port(info);

  ProbeAnswer over_http = http_exchange(port, admin_request("{\"cmd\":\"\xFF\"}"));
  // The HTTP exchange itself succeeds; the refusal is in the body's `ok`.
  EXPECT_EQ(over_http.status, 200);
  EXPECT_EQ(json::parse(over_http.body)["ok"], false) << over_http.body;
  child.write_line("{\"cmd\":\"repo\",\"repo\":\"\xC3\x28\"}");
  EXPECT_EQ(json::parse(child.read_line())["ok"], false);

  ProbeAnswer after = http_exchange(port, admin_request(R"({"cmd":"repo","repo":"site"})"));
  EXPECT_EQ(json::parse(after.body)["ok"], true) << after.body;
  child.close_stdin();
  EXPECT_EQ(child.wait_exit(), 0);
}

// User and system CPU time of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which closes with the last ")"; utime and stime are the
  // 12th and 13th of them.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  // Counting starts at the state letter, just after the ") " that was skipped. Fields 12 and 13
  // are added up; a file that cannot be read to that point gives fewer ticks or throws.
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stol(field);
  }
  return ticks;
}

TEST(DevServerExecutable, WaitsOutRunningOutOfDescriptorsAndServesAgain) {
#ifdef __SANITIZE_ADDRESS__
  // The address-sanitizer build carries UBSan, whose type checks probe memory through a pipe:
  // with no descriptor left they report every object as invalid.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  Child child(kArgs);
  json info = json::parse(child.read_line());
  std::uint16_t port = rest_port(info);

  // Leave the server room for a few connections only; the rest wait in the listen queue while
  // every accept fails with EMFILE.
  auto open_fds = std::distance(
      std::filesystem::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd"),
      std::filesystem::directory_iterator());
  // The limit bounds descriptor numbers. With ten open, numbered 0 to 9, it becomes 13 and leaves
  // three free.
  rlimit limit{static_cast<rlim_t>(open_fds + 3), static_cast<rlim_t>(open_fds + 3)};
  ASSERT_EQ(prlimit(child.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  std::vector<std::unique_ptr<ProbeSocket>> idle;
  // Twelve connections are more than the three free descriptors can take. Connecting still
  // succeeds for the rest, because the kernel completes the handshake before the server accepts.
  for (int i = 0; i < 12; ++i) {
    idle.push_back(std::make_unique<ProbeSocket>(port));
    ASSERT_GE(idle.back()->fd(), 0);
  }

  // A loop that retried at once would keep a core busy for the whole second.
  long before = cpu_ticks(child.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long used = cpu_ticks(child.pid()) - before;
  // At 100 ticks a second this allows fewer than 25, a quarter of one core.
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "CPU ticks used in one second of EMFILE";

  // Closing the clients lets the server release their descriptors, so the next request can be
  // accepted under the same low limit.
  idle.clear();
  ProbeAnswer answer = http_exchange(port, get_request("/v1/acme/site", "k"));
  EXPECT_EQ(answer.status, 200) << answer.body;
  child.close_stdin();
  EXPECT_EQ(child.wait_exit(), 0);
}

// Bad arguments must give exit status 2 and nothing on standard output, so a reader of the first
// line is not misled. The cases are a missing repository, a negative delay, a delay with a unit
// and one that is too large.
TEST(DevServerExecutable, RefusesIncompleteOrBadArguments) {
  const std::vector<std::string> cases[] = {
      {"--org", "acme", "--api-key", "k"},
      {"--org", "acme", "--repo", "site", "--api-key", "k", "--standing-delay-ms", "-1"},
      {"--org", "acme", "--repo", "site", "--api-key", "k", "--standing-delay-ms", "20ms"},
      {"--org", "acme", "--repo", "site", "--api-key", "k", "--standing-delay-ms", "600001"},
  };
  for (const auto& args : cases) {
    Child child(args);
    EXPECT_EQ(child.read_line(), "") << args.back();
    EXPECT_EQ(child.wait_exit(), 2) << args.back();
  }
}

// The steady clock is immune to clock changes, and the cast truncates: 299.9 ms counts as 299, so
// a call cannot reach a lower bound by rounding.
template <class F>
std::chrono::milliseconds time_of(F&& call) {
  auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

TEST(DevServerExecutable, EveryCallWaitsOutTheStandingDelayOverGrpcAndRest) {
  std::vector<std::string> args = kArgs;
  args.insert(args.end(), {"--standing-delay-ms", "300"});
  Child child(args);
  json info = json::parse(child.read_line());
  std::uint16_t port = rest_port(info);
  auto stub = vcs::VCSService::NewStub(
      grpc::CreateChannel(info["grpc"].get<std::string>(), grpc::InsecureChannelCredentials()));
  // A client context serves one call only, so it is created anew inside the lambda. The deadline
  // turns a hang into a failed status.
  auto grpc_call = [&] {
    grpc::ClientContext context;
    context.AddMetadata("authorization", "Bearer k");
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    vcs::ListRefsRequest request;
    request.set_repo_id(info["repos"]["site"]["id"].get<std::string>());
    vcs::ListRefsResponse response;
    grpc::Status status = stub->ListRefs(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
  };
  auto rest_call = [&] {
    EXPECT_EQ(http_exchange(port, get_request("/v1/acme/site", "k")).status, 200);
  };
  using std::chrono::milliseconds;
  // Only lower bounds are checked: connecting and a busy machine can add time but never take any
  // away.
  EXPECT_GE(time_of(grpc_call), milliseconds(300));
  EXPECT_GE(time_of(rest_call), milliseconds(300));

  child.write_line(R"({"cmd":"standing_delay","ms":900})");
  json answer = json::parse(child.read_line());
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  // The answer gives the delay being replaced, here the one from the command line. The new one
  // applies to both protocols without a restart.
  EXPECT_EQ(answer["previous_ms"], 300);
  EXPECT_GE(time_of(grpc_call), milliseconds(900));
  EXPECT_GE(time_of(rest_call), milliseconds(900));

  // A negative number, a number in a string and a missing value are each refused with an answer,
  // and the server keeps running.
  for (const char* bad : {R"({"cmd":"standing_delay","ms":-1})",
                          R"({"cmd":"standing_delay","ms":"5"})", R"({"cmd":"standing_delay"})"}) {
    child.write_line(bad);
    EXPECT_EQ(json::parse(child.read_line())["ok"], false) << bad;
  }
  child.close_stdin();
  EXPECT_EQ(child.wait_exit(), 0);
}

}  // namespace
}  // namespace tulv::test_server
