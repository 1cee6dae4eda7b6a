// The tulv-dev-server executable: its first line, its commands on standard input, and how it
// stops.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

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
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    args.insert(args.begin(), TULV_DEV_SERVER_PATH);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    if (stdin_ >= 0) close(stdin_);
    close(stdout_);
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The next line of output, or "" after 20 s or at the end.
  std::string read_line() {
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) return "";
      char chunk[4096];
      ssize_t n = read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void write_line(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_stdin() {
    close(stdin_);
    stdin_ = -1;
  }
  void signal(int sig) { kill(pid_, sig); }

  // The exit status once the child has exited, or -1 if it runs on for 20 s.
  int wait_exit() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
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
  ASSERT_FALSE(child.read_line().empty());
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
}

TEST(DevServerExecutable, RefusesIncompleteArguments) {
  Child child({"--org", "acme", "--api-key", "k"});
  EXPECT_EQ(child.read_line(), "");
  EXPECT_EQ(child.wait_exit(), 2);
}

}  // namespace
}  // namespace tulv::test_server
