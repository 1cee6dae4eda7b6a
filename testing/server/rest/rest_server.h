#pragma once

// The REST side of the test service: a real HTTP/1.1 server on a loopback port that serves the
// repository records of a `RepoDirectory`:
//   GET {base}/{org}/{repo}                         one record, or 404
//   GET {base}/{org}/repos?cursor=&limit=&tags=     one page of the organisation's records
// Every request must carry "authorization: Bearer <api key>" (401 otherwise). Error answers carry
// the body {"error":{"code","message","details"}}.
//
// A standing delay, read afresh for every request under the base path (scripted answers
// included), is waited out before the request is answered, as the gRPC side does for its calls.
//
// For tests it scripts answers (the next N requests get a given status and body, or are held
// without an answer until the client gives up) and records every request with its headers.
//
// One thread per connection, at most `max_connections` at once; a connection beyond that, or one
// whose thread cannot be started, gets a 503 answer and is closed, and the server goes on. A
// connection that sends nothing for `idle_timeout` is closed. No request can end the process:
// whatever a request holds, its answer is valid JSON, and a failure while serving it ends only
// its connection (with a 500 answer).
//
// Thread-safety: every method may be called from any thread. Lifetime: the listening and
// connection threads are detached and own the server's shared state (the directory included),
// so destroying the `RestServer` only asks them to stop; they end promptly on their own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/server/repo_directory.h"
#include "testing/server/rest/http_wire.h"

namespace tulv::test_server {

struct RestResponse {
  int status = 200;
  std::string body;
};

struct RestServerOptions {
  std::shared_ptr<const RepoDirectory> directory{};
  std::string api_key{};
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::string base_path = "/v1";
  std::size_t default_page_size = 50;
  std::size_t max_connections = 256;
  std::chrono::milliseconds idle_timeout{60'000};
  // Answers requests outside `base_path` (an admin endpoint of the executable, say); nothing
  // means 404. Runs on the connection's thread.
  std::function<std::optional<RestResponse>(const HttpRequest&)> fallback{};
  // The standing delay; none when empty. Requests the fallback answers are not delayed.
  std::function<std::chrono::milliseconds()> standing_delay{};
  // Starts the thread that serves one connection; a detached std::thread when empty. Tests put a
  // failing one here: an exception fails that connection only.
  std::function<void(std::function<void()>)> start_thread{};
};

class RestServer {
 public:
  // Binds and starts listening; fails with the socket error's text.
  static std::expected<std::unique_ptr<RestServer>, std::string> start(RestServerOptions options);
  ~RestServer();
  RestServer(const RestServer&) = delete;
  RestServer& operator=(const RestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT/v1".
  std::string base_url() const;

  // The next `count` requests get this answer, whatever they ask, before any other check.
  void respond_next(int status, std::string body, std::size_t count = 1);
  // The next `count` requests get no answer: the connection is held until the client closes it
  // or the server stops (a client time-out).
  void stall_next(std::size_t count = 1);
  // The next request gets the head of this answer and only part of its body (the head promises
  // 100 bytes more); then the connection is closed, or held until the client closes it.
  void truncate_next(int status, std::string body, bool hold_open);
  // Scripted answers not yet used.
  std::size_t scripted_left() const;

  // The requests received so far (the latest 10,000), in order of arrival.
  std::vector<HttpRequest> requests() const;
  void clear_requests();

  // Stops accepting and ends every connection; idempotent.
  void stop();

  struct State;

 private:
  RestServer(std::shared_ptr<State> state, std::uint16_t port)
      : state_(std::move(state)), port_(port) {}

  std::shared_ptr<State> state_;
  std::uint16_t port_;
};

// A record as the REST interface writes it.
std::string repo_record_json(const RepoRecord& record);
// {"error":{"code":..,"message":..,"details":null}}.
std::string error_body_json(const std::string& code, const std::string& message);

}  // namespace tulv::test_server
