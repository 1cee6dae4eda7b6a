/*
 * Reads HTTP/1.1 requests from a socket and writes JSON responses to it, using blocking calls that
 * a second descriptor can interrupt. `read_request` collects bytes in a buffer owned by the
 * caller, parses the head, then takes the body by its content-length; bytes behind that body stay
 * in the buffer, so the same buffer must be passed again for the connection's next request. The
 * path and query are handed out still encoded, for `split_path` and `parse_form_query` to split
 * first and decode afterwards. The writers share one head format and one send loop.
 */
#include "testing/server/rest/http_wire.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

namespace tulv::test_server {

namespace {

// Checked before each further read, so a head may exceed it by the last chunk received.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 1024 * 1024;

// The cast to unsigned char is needed because `std::tolower` is undefined for negative values,
// which bytes above 127 have where char is signed.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

enum class ReadResult { Data, Closed, Stopped, TimedOut };

// Waits for data on `fd`, for at most `timeout` (none when negative).
ReadResult wait_readable(int fd, int wake_fd, std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so interrupted polls do not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int wait_ms = -1;
    if (timeout.count() >= 0) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ReadResult::TimedOut;
      // Capped so that the value fits poll's int; a longer wait simply goes round the loop again.
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadResult::Stopped;
    }
    // The wake descriptor is tested first, so a stop wins over data that is ready too. Nothing is
    // read from it, which leaves it readable for other waiters.
    if (fds[1].revents != 0) return ReadResult::Stopped;
    // Any event counts, including hang-up and error: the `recv` that follows then reports the
    // closed connection.
    if (fds[0].revents != 0) return ReadResult::Data;
  }
}

// Reads more bytes into `buffer`.
ReadResult read_more(int fd, int wake_fd, std::chrono::milliseconds timeout, std::string& buffer) {
  // The timeout covers one wait for bytes, so it starts anew for each chunk of a request.
  if (ReadResult ready = wait_readable(fd, wake_fd, timeout); ready != ReadResult::Data) {
    return ready;
  }
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // An orderly shutdown (0) and a receive error are both treated as a closed connection.
    if (n <= 0) return ReadResult::Closed;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return ReadResult::Data;
  }
}

// Callers use this after a read that brought no data, to pass on why it ended.
ReadOutcome outcome_of(ReadResult result) {
  switch (result) {
    case ReadResult::Data:
      return ReadOutcome::Request;
    case ReadResult::Closed:
      return ReadOutcome::Closed;
    case ReadResult::Stopped:
      return ReadOutcome::Stopped;
    case ReadResult::TimedOut:
      return ReadOutcome::TimedOut;
  }
  return ReadOutcome::Closed;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so "%2541" becomes "%41" and not "A". An incomplete or non-hex escape such
// as "%4" or "%zz" is kept as written. With `plus_is_blank`, "a+b%2B" gives "a b+".
std::string decode(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_is_blank && c == '+') ? ' ' : c;
  }
  return out;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

}  // namespace

// Names are stored in lower case, hence the lowering here. An absent header and an empty one both
// give an empty string.
std::string HttpRequest::header(std::string_view name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

ReadOutcome read_request(int fd, int wake_fd, std::chrono::milliseconds idle_timeout,
                         std::string& buffer, HttpRequest& out) {
  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHead) return ReadOutcome::Malformed;
    ReadResult r = read_more(fd, wake_fd, idle_timeout, buffer);
    if (r != ReadResult::Data) return outcome_of(r);
  }
  // `head` is a view into `buffer`, so everything needed from it must be copied into `out` before
  // the buffer is changed below.
  std::string_view head(buffer.data(), head_end);
  out = HttpRequest{};

  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  std::size_t sp1 = request_line.find(' ');
  std::size_t sp2 = request_line.rfind(' ');
  // Splitting at the first and the last blank needs two different ones; blanks between them remain
  // part of the target.
  if (sp1 == std::string_view::npos || sp2 == sp1) return ReadOutcome::Malformed;
  out.method = std::string(request_line.substr(0, sp1));
  out.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  out.version = std::string(request_line.substr(sp2 + 1));

  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    std::size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return ReadOutcome::Malformed;
    std::string name = lower(line.substr(0, colon));
    // Two lengths would leave the end of the body ambiguous. For other repeated headers the last
    // value replaces the earlier ones.
    if (name == "content-length" && out.headers.contains(name)) return ReadOutcome::Malformed;
    out.headers[name] = std::string(trim(line.substr(colon + 1)));
  }

  std::string_view target = out.target;
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target[0] != '/') {
    std::size_t path_start = target.find('/', scheme + 3);
    target = path_start == std::string_view::npos ? "/" : target.substr(path_start);
  }
  if (auto mark = target.find('?'); mark != std::string_view::npos) {
    // Tells "/a?" from "/a", as both have an empty query.
    out.has_query_mark = true;
    out.query = std::string(target.substr(mark + 1));
    target = target.substr(0, mark);
  }
  out.path = std::string(target);

  // Bodies are delimited by content-length alone, so any transfer encoding is refused.
  if (!out.header("transfer-encoding").empty()) return ReadOutcome::Malformed;
  std::size_t body_length = 0;
  if (std::string length = out.header("content-length"); !length.empty()) {
    auto [ptr, ec] = std::from_chars(length.data(), length.data() + length.size(), body_length);
    // The whole value must be a number: "12x", "-1" and a value too large for the type are
    // malformed.
    if (ec != std::errc() || ptr != length.data() + length.size() || body_length > kMaxBody) {
      return ReadOutcome::Malformed;
    }
  }
  // The 4 is the blank line ending the head; the body now starts at the front of the buffer.
  buffer.erase(0, head_end + 4);
  while (buffer.size() < body_length) {
    ReadResult r = read_more(fd, wake_fd, idle_timeout, buffer);
    if (r != ReadResult::Data) return outcome_of(r);
  }
  out.body = buffer.substr(0, body_length);
  buffer.erase(0, body_length);
  return ReadOutcome::Request;
}

namespace {

// `send` may take part of the data, so the rest is sent in further rounds. MSG_NOSIGNAL turns a
// closed peer into an error return instead of a SIGPIPE that would end the process.
bool send_all(int fd, std::string_view left) {
  while (!left.empty()) {
    ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string response_head(int status, std::size_t length, bool keep_alive) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\ncontent-type: application/json\r\ncontent-length: {}\r\n"
      "connection: {}\r\n\r\n",
      status, reason_phrase(status), length, keep_alive ? "keep-alive" : "close");
}

}  // namespace

// Announces `missing` bytes more than it sends: a 10-byte body with 5 missing gets content-length
// 15. The caller has to close the connection for the client to notice the shortfall.
bool write_truncated_response(int fd, int status, std::string_view body, std::size_t missing) {
  return send_all(fd, response_head(status, body.size() + missing, false) + std::string(body));
}

bool write_response(int fd, int status, std::string_view body, bool keep_alive) {
  std::string message = response_head(status, body.size(), keep_alive);
  message.append(body);
  return send_all(fd, message);
}

// Discards input with no time limit until the peer closes, receiving fails or `wake_fd` fires.
void wait_for_close(int fd, int wake_fd) {
  std::string ignored;
  while (read_more(fd, wake_fd, std::chrono::milliseconds(-1), ignored) == ReadResult::Data) {
    ignored.clear();
  }
}

std::string percent_decode(std::string_view text) { return decode(text, false); }

// Pairs keep their order and duplicates. Splitting comes before decoding, so "a%26b=1" has the key
// "a&b"; "a=b=c" gives the value "b=c", and "a" gives an empty value.
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    out.emplace_back(decode(key, true), decode(value, true));
  }
  return out;
}

// An escaped slash stays inside its segment: "/a%2Fb/c" gives "a/b" and "c". Empty segments are
// kept, so "/a/" gives "a" and "", and both "/" and an empty path give one empty segment.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    std::size_t slash = path.find('/');
    out.push_back(percent_decode(path.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace tulv::test_server
