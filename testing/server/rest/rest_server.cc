/*
 * Runs a small HTTP server for tests on plain sockets and detached threads. An accept thread hands
 * each connection to its own thread, which reads requests one after another, records them, and
 * answers from a queue of scripted answers or, when that is empty, from the repository directory.
 * The threads share one reference-counted state: a mutex guards the script and the recorded
 * requests, an atomic count limits the connections, and a pipe wakes every blocked poll when the
 * server stops. That state outlives the server object for as long as a thread still uses it.
 */
#include "testing/server/rest/rest_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "testing/server/json_text.h"

namespace tulv::test_server {

namespace {

// Each recorded request is a full copy, headers and body included, so this also bounds the memory
// the records take.
constexpr std::size_t kMaxRecordedRequests = 10'000;
// How long the accept loop waits after running out of descriptors or memory, at first and at
// most: the refused connection stays queued, so polling again at once would spin.
constexpr std::chrono::milliseconds kFirstAcceptBackoff{10};
// The wait doubles from 10 ms through 20, 40 and so on to 640, then stays at 1000 until a
// connection is accepted.
constexpr std::chrono::milliseconds kMaxAcceptBackoff{1000};

// One queue entry answers one request. For `Stall` the response is never sent.
struct ScriptedAnswer {
  enum class Kind { Respond, Stall, Truncate, TruncateAndHold };
  Kind kind = Kind::Respond;
  RestResponse response;
};

// Reads errno, so it must run before any other call that may change it, such as a close.
std::string errno_text(const char* what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// Cursors are opaque to the client: the base64 of the last name served, whose "+", "/" and "="
// make a client that does not form-encode query values send a cursor this server refuses.
std::string encode_cursor(const std::string& last_name) {
  // The prefix lets `decode_cursor` turn away base64 text that was not made here.
  std::string plain = "after:" + last_name;
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
  // appends: "after:ab" has 8 bytes, so 12 characters and a buffer of 13. The resize below drops
  // the NUL.
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The inverse of `encode_cursor`; nullopt for anything that is not whole base64 groups holding the
// prefix.
std::optional<std::string> decode_cursor(const std::string& cursor) {
  if (cursor.empty() || cursor.size() % 4 != 0) return std::nullopt;
  std::string out(3 * cursor.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(cursor.data()),
                          static_cast<int>(cursor.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes. The 12 characters for "after:ab" decode to 9
  // bytes with one "=", so 9 - 1 = 8 remain; without this the name would end in a NUL and compare
  // wrongly.
  std::size_t padding = 0;
  if (cursor.ends_with("==")) {
    padding = 2;
  } else if (cursor.ends_with("=")) {
    padding = 1;
  }
  out.resize(static_cast<std::size_t>(n) - padding);
  if (!out.starts_with("after:")) return std::nullopt;
  return out.substr(6);
}

nlohmann::ordered_json record_json(const RepoRecord& record) {
  // Made an object explicitly, so a record without tags shows {} and not null.
  nlohmann::ordered_json tags = nlohmann::ordered_json::object();
  for (const auto& [key, value] : record.tags) tags[key] = value;
  return nlohmann::ordered_json{
      {"id", record.id},
      {"org", record.org},
      {"name", record.name},
      {"default_bookmark", record.default_bookmark},
      {"head_change_id", record.head_change_id},
      {"upstream", nullptr},
      {"created_at", record.created_at},
      {"tags", std::move(tags)},
  };
}

// Whether a record carries every tag of a comma-separated filter ("team" or "team=web").
bool matches_tags(const RepoRecord& record, std::string_view filter) {
  while (!filter.empty()) {
    std::size_t comma = filter.find(',');
    std::string_view item = filter.substr(0, comma);
    // The last item needs its own case: npos + 1 wraps to 0, which would hand back the same filter
    // and loop forever.
    filter = comma == std::string_view::npos ? "" : filter.substr(comma + 1);
    if (item.empty()) continue;
    std::size_t eq = item.find('=');
    auto it = record.tags.find(std::string(item.substr(0, eq)));
    if (it == record.tags.end()) return false;
    // "team" accepts whatever value the tag has, "team=web" only that value, and "team=" only an
    // empty one.
    if (eq != std::string_view::npos && it->second != item.substr(eq + 1)) return false;
  }
  return true;
}

}  // namespace

// Everything the threads share. The options, descriptors and pipe are set before the accept thread
// starts and do not change afterwards, so they are read without the lock. The pipe closes with the
// last owner, when no thread can still be polling it.
struct RestServer::State {
  RestServerOptions options;
  int listen_fd = -1;
  // Written once by `stop`; never read, so every poll on it stays readable from then on.
  int wake_read = -1;
  int wake_write = -1;
  std::atomic<bool> stopped{false};
  // Raised only on the accept thread, so the limit check and the increment in `admit` need not be
  // one atomic step.
  std::atomic<std::size_t> connections{0};  // connections being served now

  mutable std::mutex mu;
  std::deque<ScriptedAnswer> script;  // guarded by mu
  std::deque<HttpRequest> requests;   // guarded by mu

  ~State() {
    if (wake_read >= 0) ::close(wake_read);
    if (wake_write >= 0) ::close(wake_write);
  }

  RestResponse route(const HttpRequest& request) const;
  RestResponse get_repo(const std::string& org, const std::string& name) const;
  RestResponse list_repos(const std::string& org, const HttpRequest& request) const;
};

namespace {

// Serves one connection until it should end; returning is what ends it, and the caller closes the
// socket.
void serve_requests(RestServer::State& state, int fd) {
  // Lives outside the loop because it may already hold the start of the next request.
  std::string buffer;
  for (;;) {
    HttpRequest request;
    ReadOutcome outcome =
        read_request(fd, state.wake_read, state.options.idle_timeout, buffer, request);
    // After a malformed request there is no telling where the next one begins, so the connection
    // cannot be kept.
    if (outcome == ReadOutcome::Malformed) {
      write_response(fd, 400, error_body_json("bad_request", "malformed request"), false);
      return;
    }
    // A close, a stop or a time-out leaves no request to answer.
    if (outcome != ReadOutcome::Request) return;
    if (state.options.standing_delay && request.path.starts_with(state.options.base_path + "/")) {
      auto delay = state.options.standing_delay();
      // Stopping the server cuts the wait short, as it does every other wait of a connection.
      pollfd wake{state.wake_read, POLLIN, 0};
      // poll takes an int and treats a negative time-out as endless, hence the cap here and the
      // check for a positive wait below. A stop during the wait drops the request before it is
      // recorded or uses up a scripted answer.
      int wait_ms = static_cast<int>(std::min<std::int64_t>(delay.count(), INT_MAX));
      if (wait_ms > 0 && ::poll(&wake, 1, wait_ms) > 0) return;
    }

    std::optional<ScriptedAnswer> scripted;
    {
      // Recording and taking the scripted answer happen under one lock, so requests arriving on
      // several connections are recorded in the same order in which they use up the script.
      std::lock_guard lock(state.mu);
      state.requests.push_back(request);
      // A long-running dev server keeps only the recent past.
      if (state.requests.size() > kMaxRecordedRequests) state.requests.pop_front();
      if (!state.script.empty()) {
        scripted = std::move(state.script.front());
        state.script.pop_front();
      }
    }
    // `Stall` only holds, `Truncate` only sends, and `TruncateAndHold` does both. None can go on
    // to another request, as the client is still owed bytes.
    if (scripted && scripted->kind != ScriptedAnswer::Kind::Respond) {
      if (scripted->kind != ScriptedAnswer::Kind::Stall) {
        // A 20-byte body is announced as 120 bytes, so the client keeps waiting for the rest.
        write_truncated_response(fd, scripted->response.status, scripted->response.body, 100);
      }
      if (scripted->kind != ScriptedAnswer::Kind::Truncate) wait_for_close(fd, state.wake_read);
      return;
    }
    // Routing runs outside the lock, so a slow fallback does not hold up other connections.
    RestResponse response = scripted ? std::move(scripted->response) : state.route(request);
    bool keep_alive = request.version == "HTTP/1.1" && request.header("connection") != "close";
    if (!write_response(fd, response.status, response.body, keep_alive) || !keep_alive) return;
  }
}

// Drops what the peer already sent, so that closing the socket does not reset the connection
// before the peer reads the answer.
void drain_input(int fd) {
  // Takes only what is queued now and does not block: an empty queue, the peer's close and an
  // error all end the loop.
  char chunk[4096];
  while (::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
  }
}

// Takes over `fd` and closes it. It runs on the accept thread for a connection that holds no slot.
void refuse_connection(int fd, const std::string& message) {
  write_response(fd, 503, error_body_json("unavailable", message), false);
  drain_input(fd);
  ::close(fd);
}

// The outermost function of a connection's thread. It lets no exception from serving out, since
// one leaving a std::thread would end the process.
void serve_connection(const std::shared_ptr<RestServer::State>& state, int fd) {
  try {
    serve_requests(*state, fd);
  } catch (const std::exception& e) {
    // The connection may be mid-answer; a 500 is the best it can still get.
    write_response(fd, 500, error_body_json("internal", e.what()), false);
  } catch (...) {
    write_response(fd, 500, error_body_json("internal", "unknown failure"), false);
  }
  // Counted out before the close, so a peer that has seen the close finds the slot free.
  state->connections.fetch_sub(1);
  drain_input(fd);
  ::close(fd);
}

// Takes over `fd`: either the connection's thread closes it or the refusal does.
void admit(const std::shared_ptr<RestServer::State>& state, int fd) {
  if (state->connections.load() >= state->options.max_connections) {
    refuse_connection(fd, "too many connections");
    return;
  }
  // Counted before the thread starts, because that thread gives the slot back. If it finished
  // first, the unsigned count would wrap below zero and new connections would be refused.
  state->connections.fetch_add(1);
  try {
    // The copied pointer keeps the state alive until the connection ends, even if the `RestServer`
    // is gone by then.
    std::function<void()> body = [state, fd] { serve_connection(state, fd); };
    if (state->options.start_thread) {
      state->options.start_thread(std::move(body));
    } else {
      std::thread(std::move(body)).detach();
    }
  } catch (const std::exception& e) {
    // No thread will give the slot back, so it is returned here. This relies on a `start_thread`
    // that throws not having run the body, or `fd` would be closed twice.
    state->connections.fetch_sub(1);
    refuse_connection(fd, fmt::format("cannot serve the connection: {}", e.what()));
  }
}

// Takes the pointer by value, as the detached thread must own a share of the state. It alone
// closes the listening socket.
void accept_loop(std::shared_ptr<RestServer::State> state) {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    pollfd fds[2] = {{state->listen_fd, POLLIN, 0}, {state->wake_read, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake pipe is checked before accepting, so a stop wins over connections still in the
    // queue.
    if (n < 0 || fds[1].revents != 0) break;
    int fd = ::accept4(state->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Doubling zero gives zero, which the clamp lifts to the first wait of 10 ms.
        backoff = std::clamp(backoff * 2, kFirstAcceptBackoff, kMaxAcceptBackoff);
        pollfd wake{state->wake_read, POLLIN, 0};
        // Waits on the wake pipe instead of sleeping, so a stop is noticed at once.
        if (::poll(&wake, 1, static_cast<int>(backoff.count())) > 0) break;
      }
      // Other failures, such as a peer that gave up while queued, concern that connection only.
      continue;
    }
    backoff = std::chrono::milliseconds{0};
    admit(state, fd);
  }
  ::close(state->listen_fd);
}

}  // namespace

// The checks run in a fixed order: base path, method, key, then the shape of the path. A wrong key
// is therefore reported before an unknown route.
RestResponse RestServer::State::route(const HttpRequest& request) const {
  const std::string& base = options.base_path;
  // The added slash keeps "/v1x/a" from counting as being under "/v1".
  bool under_base = request.path.starts_with(base + "/");
  if (!under_base) {
    // The fallback sees the request before the method and key checks, so it must do any such
    // checks itself.
    if (options.fallback) {
      if (auto answer = options.fallback(request)) return *answer;
    }
    return {404, error_body_json("not_found", "no such route")};
  }
  if (request.method != "GET") {
    return {405, error_body_json("method_not_allowed", "only GET is served")};
  }
  if (request.header("authorization") != "Bearer " + options.api_key) {
    return {401, error_body_json("unauthorized", "missing or invalid API key")};
  }
  // The path is split while still encoded, so "/acme/a%2Fb" gives "acme" and "a/b", not three
  // segments.
  std::vector<std::string> segments =
      split_path(std::string_view(request.path).substr(base.size()));
  if (segments.size() != 2 || segments[0].empty() || segments[1].empty()) {
    return {404, error_body_json("not_found", "no such route")};
  }
  // A repository called "repos" cannot be fetched alone: the route lists the organisation.
  if (segments[1] == "repos") return list_repos(segments[0], request);
  return get_repo(segments[0], segments[1]);
}

// Without a directory every repository is reported as not found.
RestResponse RestServer::State::get_repo(const std::string& org, const std::string& name) const {
  auto record = options.directory ? options.directory->get(org, name) : std::nullopt;
  if (!record) {
    nlohmann::ordered_json body = {
        {"error",
         {{"code", "not_found"},
          {"message", fmt::format("repository '{}/{}' not found", org, name)},
          {"details", {{"org", org}, {"repo", name}}}}}};
    return {404, dump_json(body)};
  }
  return {200, dump_json(record_json(*record))};
}

// Pages by name and not by offset, so records added or removed between two calls do not shift the
// next page. With a, b, c, d and a limit of 2, the first page is a, b with a cursor for b; the
// second drops names up to b and returns c, d with no cursor.
RestResponse RestServer::State::list_repos(const std::string& org,
                                           const HttpRequest& request) const {
  if (!options.directory || !options.directory->has_org(org)) {
    return {404, error_body_json("not_found", fmt::format("organisation '{}' not found", org))};
  }
  std::optional<std::string> after;
  std::size_t limit = options.default_page_size;
  std::string tags;
  // Unknown keys are ignored, and the last of several valid values for a key wins. An empty cursor
  // is an error, not a first page.
  for (const auto& [key, value] : parse_form_query(request.query)) {
    if (key == "cursor") {
      after = decode_cursor(value);
      if (!after) return {400, error_body_json("invalid_cursor", "cursor is not valid")};
    } else if (key == "limit") {
      int parsed = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
      // The end pointer must reach the end of the value, or "10x" would pass as 10. Empty and
      // overflowing values come back as an error code.
      if (ec != std::errc() || ptr != value.data() + value.size() || parsed < 1 || parsed > 100) {
        return {400, error_body_json("invalid_limit", "limit must lie between 1 and 100")};
      }
      limit = static_cast<std::size_t>(parsed);
    } else if (key == "tags") {
      tags = value;
    }
  }
  // The directory must list records in ascending name order: the cursor is the last name kept, and
  // a later page skips all names up to it.
  std::vector<RepoRecord> records = options.directory->list(org);
  // Filtering comes before the cut to `limit`, so pages fill up with matching records and
  // `has_more` counts only those.
  std::erase_if(records, [&](const RepoRecord& r) {
    return (after && r.name <= *after) || !matches_tags(r, tags);
  });
  bool has_more = records.size() > limit;
  if (has_more) records.resize(limit);

  nlohmann::ordered_json repos = nlohmann::ordered_json::array();
  for (const auto& record : records) repos.push_back(record_json(record));
  nlohmann::ordered_json body = {
      {"repos", std::move(repos)},
      {"next_cursor", has_more ? nlohmann::ordered_json(encode_cursor(records.back().name))
                               : nlohmann::ordered_json(nullptr)},
      {"has_more", has_more},
  };
  return {200, dump_json(body)};
}

// The socket is listening before this returns, so a client may connect at once. Each failure path
// closes what was opened before it.
std::expected<std::unique_ptr<RestServer>, std::string> RestServer::start(
    RestServerOptions options) {
  auto state = std::make_shared<State>();
  state->options = std::move(options);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text("socket"));
  // Lets a restarted server bind a fixed port while old connections on it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(state->options.port);
  // Only dotted IPv4 text is accepted; a host name such as "localhost" fails here.
  if (::inet_pton(AF_INET, state->options.host.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return std::unexpected(fmt::format("not an IPv4 address: {}", state->options.host));
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    // The text is taken before the close, which could overwrite errno.
    std::string error = errno_text("bind");
    ::close(fd);
    return std::unexpected(error);
  }
  // With port 0 the system picks the port, and this is how it becomes known.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::string error = errno_text("pipe");
    ::close(fd);
    return std::unexpected(error);
  }
  state->listen_fd = fd;
  state->wake_read = pipe_fds[0];
  state->wake_write = pipe_fds[1];
  std::thread(accept_loop, state).detach();
  return std::unique_ptr<RestServer>(new RestServer(std::move(state), ntohs(addr.sin_port)));
}

RestServer::~RestServer() { stop(); }

// Uses the port actually bound, which differs from the option when that is 0.
std::string RestServer::base_url() const {
  return fmt::format("http://{}:{}{}", state_->options.host, port_, state_->options.base_path);
}

// Adds to the same queue as `stall_next` and `truncate_next`, so mixed calls are answered in the
// order they were made.
void RestServer::respond_next(int status, std::string body, std::size_t count) {
  std::lock_guard lock(state_->mu);
  for (std::size_t i = 0; i < count; ++i) {
    state_->script.push_back(
        ScriptedAnswer{ScriptedAnswer::Kind::Respond, RestResponse{status, body}});
  }
}

void RestServer::stall_next(std::size_t count) {
  std::lock_guard lock(state_->mu);
  for (std::size_t i = 0; i < count; ++i) {
    state_->script.push_back(ScriptedAnswer{ScriptedAnswer::Kind::Stall, {}});
  }
}

void RestServer::truncate_next(int status, std::string body, bool hold_open) {
  std::lock_guard lock(state_->mu);
  state_->script.push_back(ScriptedAnswer{
      hold_open ? ScriptedAnswer::Kind::TruncateAndHold : ScriptedAnswer::Kind::Truncate,
      RestResponse{status, std::move(body)}});
}

std::size_t RestServer::scripted_left() const {
  std::lock_guard lock(state_->mu);
  return state_->script.size();
}

// Returns a copy, so later requests do not change what the caller holds.
std::vector<HttpRequest> RestServer::requests() const {
  std::lock_guard lock(state_->mu);
  return {state_->requests.begin(), state_->requests.end()};
}

void RestServer::clear_requests() {
  std::lock_guard lock(state_->mu);
  state_->requests.clear();
}

void RestServer::stop() {
  // Only the first call writes to the pipe; later ones, the destructor's included, return here.
  if (state_->stopped.exchange(true)) return;
  char byte = 1;
  // The pipe is empty and never read, so this one byte always fits.
  [[maybe_unused]] ssize_t n = ::write(state_->wake_write, &byte, 1);
}

// Built by the same function as the served answers, so a test can compare the two texts directly.
std::string repo_record_json(const RepoRecord& record) { return dump_json(record_json(record)); }

std::string error_body_json(const std::string& code, const std::string& message) {
  nlohmann::ordered_json body = {
      {"error", {{"code", code}, {"message", message}, {"details", nullptr}}}};
  return dump_json(body);
}

}  // namespace tulv::test_server
