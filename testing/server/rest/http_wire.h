#pragma once

// The small part of HTTP/1.1 the test service's REST side speaks: reading one request head (and
// a body of known length) from a connected socket, writing one response, and the percent- and
// form-decoding of paths and queries.
//
// Plain functions over file descriptors; each connection is used by one thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tulv::test_server {

// One request as received. Header names are lower-cased; a repeated header keeps its last value
// (a repeated Content-Length makes the request malformed: the body's end would be ambiguous).
struct HttpRequest {
  std::string method;
  std::string target;  // as sent: origin form ("/v1/a?x=1") or absolute form through a proxy
  std::string version;
  std::string path;             // the target's path, still percent-encoded
  std::string query;            // what follows "?", without it
  bool has_query_mark = false;  // whether the target held a "?" at all
  std::map<std::string, std::string> headers;
  std::string body;

  // The header's value, or "" when absent.
  std::string header(std::string_view name) const;
};

enum class ReadOutcome { Request, Closed, Stopped, TimedOut, Malformed };

// Reads the next request from `fd`, keeping bytes of a following request in `buffer`. Gives up
// with `Stopped` as soon as `wake_fd` becomes readable, and with `TimedOut` when the peer sends
// nothing for `idle_timeout`.
ReadOutcome read_request(int fd, int wake_fd, std::chrono::milliseconds idle_timeout,
                         std::string& buffer, HttpRequest& out);

// Writes a complete response with a JSON body. False when the peer went away.
bool write_response(int fd, int status, std::string_view body, bool keep_alive);
// Writes a head announcing `missing` bytes more than `body` holds, then `body`.
bool write_truncated_response(int fd, int status, std::string_view body, std::size_t missing);

// Waits until the peer closes `fd` or `wake_fd` becomes readable; reads and drops anything the
// peer sends meanwhile.
void wait_for_close(int fd, int wake_fd);

// "%2F" -> "/"; a malformed escape is kept as it is.
std::string percent_decode(std::string_view text);
// A query string as form-encoded pairs: "+" is a blank, escapes decoded, in order.
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query);
// The path split at "/" into decoded segments; the leading "/" gives no empty first segment.
std::vector<std::string> split_path(std::string_view path);

}  // namespace tulv::test_server
