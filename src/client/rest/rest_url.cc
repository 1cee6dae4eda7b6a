/*
 * Takes a base address apart with curl's URL parser and puts request URLs together from the
 * pieces. `parse` stores an origin without a path, a path without trailing slashes and the base's
 * query; `request_url` then only joins strings, encoding each segment itself. The query it
 * receives must already be encoded, which `append_query_pair` does pair by pair.
 */
#include "client/rest/rest_url.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <cctype>
#include <memory>

namespace tulv::client {

namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

// Owns a string allocated by curl, which has to be released with `curl_free`, on the failure path
// as well.
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

// A part the URL does not have, such as its query, comes back as an empty string, just like a
// failed lookup.
std::string get_part(CURLU* handle, CURLUPart part) {
  CurlText out;
  if (curl_url_get(handle, part, &out.text, 0) != CURLUE_OK || out.text == nullptr) return "";
  return out.text;
}

// The comparison is exact, so the scheme must already be in lower case.
bool is_special_scheme(std::string_view scheme) {
  static constexpr std::array<std::string_view, 6> kSpecial = {"http", "https", "ws",
                                                               "wss",  "ftp",   "file"};
  for (auto s : kSpecial) {
    if (s == scheme) return true;
  }
  return false;
}

constexpr char kHex[] = "0123456789ABCDEF";

// The byte must be unsigned: a negative `char` would give a negative index into `kHex`. For "/"
// (0x2F) the result is "%2F".
void percent_encode_byte(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

std::expected<RestBaseUrl, std::string> RestBaseUrl::parse(std::string_view text) {
  RestBaseUrl url;
  std::size_t colon = text.find(':');
  bool scheme_ok = colon != std::string_view::npos && colon > 0 &&
                   std::isalpha(static_cast<unsigned char>(text[0]));
  for (std::size_t i = 1; scheme_ok && i < colon; ++i) {
    char c = text[i];
    scheme_ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  }
  if (!scheme_ok) return std::unexpected("relative URL without a base");
  for (std::size_t i = 0; i < colon; ++i) {
    url.scheme_ += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  }
  // For "mailto:x" the text after the colon has no slash, so parsing stops here with only the
  // scheme set; host, origin and path stay empty.
  if (!is_special_scheme(url.scheme_) && !text.substr(colon + 1).starts_with("/")) {
    url.cannot_be_base_ = true;
    return url;
  }

  UrlHandle handle(curl_url());
  if (!handle) return std::unexpected("out of memory");
  std::string owned(text);
  // The flag lets curl accept schemes it has no support for; the syntax of the scheme was checked
  // above.
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(curl_url_strerror(rc));
  url.host_ = get_part(handle.get(), CURLUPART_HOST);
  if (url.host_.size() >= 2 && url.host_.front() == '[' && url.host_.back() == ']') {
    url.host_ = url.host_.substr(1, url.host_.size() - 2);
  }
  url.path_ = get_part(handle.get(), CURLUPART_PATH);
  url.base_query_ = get_part(handle.get(), CURLUPART_QUERY);
  // A trailing "/" would otherwise turn into an empty segment ahead of the first value.
  while (!url.path_.empty() && url.path_.back() == '/') url.path_.pop_back();

  curl_url_set(handle.get(), CURLUPART_PATH, "/", 0);
  curl_url_set(handle.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0);
  url.origin_ = get_part(handle.get(), CURLUPART_URL);
  if (url.origin_.ends_with('/')) url.origin_.pop_back();
  return url;
}

std::expected<std::string, std::string> RestBaseUrl::request_url(
    std::initializer_list<std::string_view> segments, std::string_view query) const {
  if (cannot_be_base_) return std::unexpected("URL cannot be a base");
  std::string out = origin_ + path_;
  for (std::string_view segment : segments) {
    out += '/';
    out += encode_path_segment(segment);
  }
  std::string full_query = base_query_;
  if (!query.empty()) {
    if (!full_query.empty()) full_query += '&';
    full_query += query;
  }
  if (!full_query.empty()) {
    out += '?';
    out += full_query;
  }
  return out;
}

std::string encode_path_segment(std::string_view value) {
  // Needs its own case because the loop below lets "." through unchanged.
  if (value == "." || value == "..") {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) out += "%2E";
    return out;
  }
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    bool plain =
        std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@").find(ch) != std::string_view::npos;
    // `isalnum` depends on the C locale, so the range test keeps bytes from 0x80 up encoded in any
    // locale. "%" is not in the plain set, so an already encoded "%2F" becomes "%252F".
    if (plain && c < 0x80) {
      out += ch;
    } else {
      percent_encode_byte(out, c);
    }
  }
  return out;
}

std::string form_encode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80 && (std::isalnum(c) || ch == '*' || ch == '-' || ch == '.' || ch == '_')) {
      out += ch;
    } else if (ch == ' ') {
      // A literal "+" falls to the last branch and becomes "%2B", which keeps it distinct from a
      // blank.
      out += '+';
    } else {
      percent_encode_byte(out, c);
    }
  }
  return out;
}

void append_query_pair(std::string& query, std::string_view key, std::string_view value) {
  if (!query.empty()) query += '&';
  query += form_encode(key);
  query += '=';
  query += form_encode(value);
}

}  // namespace tulv::client
