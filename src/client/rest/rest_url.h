#pragma once

// The URLs of REST requests: the base address taken apart once, then one request URL per
// attempt with each path value as exactly one segment and the query form-encoded.
//
// Immutable after parsing; safe to share across threads.

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tulv::client {

class RestBaseUrl {
 public:
  // Parses an absolute URL; fails with the URL parser's text. A URL whose scheme is not followed
  // by an authority ("mailto:x") parses but cannot be a base: every request built on it fails.
  static std::expected<RestBaseUrl, std::string> parse(std::string_view text);

  bool cannot_be_base() const { return cannot_be_base_; }
  // "http", "https", ... in lower case.
  const std::string& scheme() const { return scheme_; }
  // The host as written, without brackets for IPv6 literals.
  const std::string& host() const { return host_; }

  // The base with `segments` appended to its path, one segment each, then "?" and `query` when
  // the query is not empty. Nothing when the base cannot take path segments.
  std::expected<std::string, std::string> request_url(
      std::initializer_list<std::string_view> segments, std::string_view query) const;

 private:
  std::string scheme_;
  std::string host_;
  std::string origin_;      // "scheme://authority"
  std::string path_;        // encoded, without a trailing "/"
  std::string base_query_;  // the base's own query, kept ahead of the request's
  bool cannot_be_base_ = false;
};

// One path segment: everything outside the unreserved and sub-delimiter characters, ":" and "@"
// is percent-encoded ("/" among them), and the segments "." and ".." are written "%2E" and
// "%2E%2E" so that no HTTP stack folds them into another resource.
std::string encode_path_segment(std::string_view value);

// A query value or key in form encoding: letters, digits and "*-._" stay, a blank becomes "+",
// every other byte is percent-encoded.
std::string form_encode(std::string_view value);

// Appends "key=value" (form-encoded, "&"-separated) to `query`.
void append_query_pair(std::string& query, std::string_view key, std::string_view value);

}  // namespace tulv::client
