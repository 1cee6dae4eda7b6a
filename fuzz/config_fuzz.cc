// Feeds arbitrary JavaScript values to the reader of the `TulvFileSystem` constructor's
// configuration object and to the checks that turn what it read into the core's options.
//
// There is no Node here: this file supplies the Node-API functions the reader calls, over an
// in-memory model of JavaScript values that the input describes (objects with the fields the
// reader asks for or other names, arrays, texts, numbers, booleans, null, undefined, functions,
// symbols, and getters that throw). A pending exception makes the calls that would run
// JavaScript fail as Node's do.
//
// Checked besides running clean: reading twice gives the same outcome; a failure is one the
// constructor throws (the getter's own exception, or an error naming the field's place); what is
// read is what the object holds; and the option checks fail exactly where a plain reference says
// and, where they pass, carry the values over.

#include <node_api.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "napi/config.h"
#include "napi/js_error.h"
#include "napi/option_checks.h"

namespace {

// Ends the process on the spot when an expectation fails, which is how a fuzzer learns of a
// finding. Unlike `assert`, it stays active when NDEBUG is defined.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

// --- The model of JavaScript values.

struct Value {
  // A default-constructed Value is JavaScript's undefined, so `Env::undefined` needs no set-up.
  napi_valuetype type = napi_undefined;
  bool boolean = false;
  double number = 0;
  std::string text;  // always valid UTF-8, as Node hands a JavaScript string out
  // Arrays keep the type `napi_object` and are told apart by this flag alone. `build` fills
  // `elements` for them and leaves `properties` empty, so looking up a name on an array finds
  // nothing.
  bool array = false;
  // Own properties of an object or function, the first of a name wins. A property whose value
  // is null reads by a getter that throws.
  std::vector<std::pair<std::string, const Value*>> properties;
  // Elements of an array; null again stands for a throwing getter.
  std::vector<const Value*> elements;
};

// The state behind one `napi_env`: it owns the values that `make` stores and the single exception
// slot. Handles are plain pointers into it, so they stay good until the Env is destroyed and no
// handle scopes are needed.
struct Env {
  // A deque because growing it at the end leaves existing elements where they are. Properties,
  // elements and handles point straight at these values, and a vector would leave them dangling
  // when it reallocates.
  std::deque<Value> values;
  // Set and cleared together with `thrown`, which is null while nothing is pending.
  // `napi_get_property`, `napi_get_element` and `napi_throw` refuse to work while this is true.
  bool pending = false;
  Value undefined;
  Value exception;  // what a throwing getter throws
  const Value* thrown = nullptr;

  const Value* make(Value v) {
    values.push_back(std::move(v));
    return &values.back();
  }
};

Env* env_of(napi_env env) { return reinterpret_cast<Env*>(env); }
const Value* value_of(napi_value v) { return reinterpret_cast<const Value*>(v); }
// The const is dropped only because `napi_value` is a pointer to non-const. The functions below
// read through `value_of` and write nothing back.
napi_value handle(const Value* v) { return reinterpret_cast<napi_value>(const_cast<Value*>(v)); }

// --- Building values from the input.

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  // An exhausted input yields 0 rather than failing. As a tag, 0 makes `build` return undefined,
  // so any input, the empty one included, describes a complete value.
  std::uint8_t byte() {
    if (data_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(data_.front());
    data_.remove_prefix(1);
    return b;
  }
  // May return fewer than `n` bytes near the end of the input; callers have to accept a short or
  // empty view.
  std::string_view take(std::size_t n) {
    n = std::min(n, data_.size());
    const std::string_view out = data_.substr(0, n);
    data_.remove_prefix(n);
    return out;
  }
  bool empty() const { return data_.empty(); }

 private:
  std::string_view data_;
};

// `bytes` with every ill-formed sequence replaced by U+FFFD, as a JavaScript string would hold
// it.
std::string as_js_text(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    // The lead byte gives the sequence length. A stray continuation byte (0x80 to 0xBF) or a byte
    // from 0xF8 up gets 0 and counts as ill-formed.
    std::size_t len = b0 < 0x80             ? 1
                      : (b0 & 0xE0) == 0xC0 ? 2
                      : (b0 & 0xF0) == 0xE0 ? 3
                      : (b0 & 0xF8) == 0xF0 ? 4
                                            : 0;
    // This also guards the loop below: once `ok` is false no continuation byte is read, so a
    // sequence cut off by the end of the text does not read past it.
    bool ok = len != 0 && i + len <= bytes.size();
    std::uint32_t cp = len == 1   ? b0
                       : len == 2 ? (b0 & 0x1Fu)
                       : len == 3 ? (b0 & 0x0Fu)
                                  : (b0 & 7u);
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    // The smallest code point that needs each length, indexed by length. It rejects overlong
    // forms: C0 80 decodes to 0, which is below the 0x80 required of two bytes. The line after it
    // also rejects surrogates and anything above 0x10FFFF.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok) ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      // Skips one byte only, so decoding resumes at the next byte, which may begin a valid
      // sequence. A truncated E2 82 therefore becomes two replacement characters: one for the lead
      // byte, one for the leftover continuation byte.
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// Names from all levels of the configuration share one table, so a nested object can get `path` or
// `name`, and any object can also get names that belong elsewhere.
constexpr std::string_view kFieldNames[] = {
    "org",       "apiKey",    "repos",        "mountedRepos", "cache",    "apiBaseUrl",
    "vcsUrl",    "telemetry", "name",         "bookmark",     "changeId", "readOnly",
    "diskCache", "path",      "maxSizeBytes", "logLevel"};

// Texts on either side of the checks' decisions: "all" against "All", a change ID of the right
// form against one too short and one with a letter outside k to z, addresses with and without a
// scheme or a final "/v1", and characters that quoting has to escape.
constexpr std::string_view kTexts[] = {"",
                                       "all",
                                       "All",
                                       "main",
                                       "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk",
                                       "zzzz",
                                       "kkkkkkkkkakkkkkkkkkkkkkkkkkkkkkk",
                                       "http://127.0.0.1:1",
                                       "https://api.tulv.dev/v1",
                                       "/v1",
                                       "http://[::1]:80/v1/",
                                       "grpc://x",
                                       "debug",
                                       "\"\\\n\x01\x7f\xc2\x85",
                                       "/tmp/tulvfs-fuzz-cache"};

// Edges of the size check and of number formatting: -0.0 is not below zero and passes, -0.5 fails,
// 1.9 truncates to 1, 18446744073709551616 is 2^64 and saturates, and the entry after it is the
// largest double below 2^64.
constexpr double kNumbers[] = {
    0.0,    -0.0,     1.9,       -1, -0.5, 1e21, 18446744073709551616.0, 18446744073709549568.0,
    5e-324, INFINITY, -INFINITY, NAN};

// Bounds the recursion of `build`. The deepest fields the reader wants, such as
// `cache.diskCache.path`, sit three levels below the root, well within it.
constexpr int kMaxDepth = 6;
constexpr std::size_t kMaxMembers = 12;

const Value* build(Env& env, Reader& in, int depth);

std::string build_text(Reader& in) {
  const std::uint8_t pick = in.byte();
  // Half of the first byte's range picks a prepared text; the other half takes up to 63 raw input
  // bytes, so 0x85 takes five. Raw bytes must pass through `as_js_text` to keep `Value::text`
  // valid UTF-8.
  if (pick < 0x80) return std::string(kTexts[pick % std::size(kTexts)]);
  return as_js_text(in.take(pick & 0x3F));
}

// Consumes input depth first and returns a pointer owned by `env`, not null: null is reserved for
// members whose getter throws. Children are stored before their parent, since `make` runs last.
const Value* build(Env& env, Reader& in, int depth) {
  Value v;
  const std::uint8_t tag = in.byte();
  switch (tag % 10) {
    case 0:
      return &env.undefined;
    case 1:
      v.type = napi_null;
      break;
    case 2:
      v.type = napi_boolean;
      // The tag's remainder chose the kind, and this independent bit supplies the value: tag 2
      // gives false, while tag 22 (0x16) also has remainder 2 but has the bit set and gives true.
      v.boolean = (tag & 0x10) != 0;
      break;
    case 3:
      v.type = napi_number;
      if (tag & 0x10) {
        const std::string_view raw = in.take(8);
        std::uint64_t bits = 0;
        // Any bit pattern is allowed, so NaNs with payloads and subnormals occur as well. With
        // fewer than eight bytes left, the missing high-order bits stay zero.
        for (const char c : raw) bits = (bits << 8) | static_cast<unsigned char>(c);
        std::memcpy(&v.number, &bits, sizeof bits);
      } else {
        v.number = kNumbers[in.byte() % std::size(kNumbers)];
      }
      break;
    case 4:
      v.type = napi_string;
      v.text = build_text(in);
      break;
    case 5:
    case 6:
    case 7: {
      v.type = tag % 10 == 7 ? napi_function : napi_object;
      v.array = tag % 10 == 5;
      const std::size_t count = in.byte() % (kMaxMembers + 1);
      // Stopping when the input runs out keeps a large count from padding the object with members
      // made of zero bytes.
      for (std::size_t i = 0; i < count && !in.empty(); ++i) {
        const std::uint8_t how = in.byte();
        // The top two bits of `how` steer the member. 0x01 is an ordinary property named `apiKey`;
        // 0x80 is an ordinary one whose name comes from `build_text`; 0xC0 is the same but with a
        // throwing getter. In an array only the throwing part matters.
        const bool throws = (how & 0x80) != 0 && (how & 0x40) != 0;
        const Value* member = depth < kMaxDepth && !throws ? build(env, in, depth + 1) : nullptr;
        // At the depth limit nothing is built, and the null left behind would read as a throwing
        // getter, so it is replaced with undefined.
        if (!throws && member == nullptr) member = &env.undefined;
        if (v.array) {
          v.elements.push_back(member);
        } else {
          std::string key = (how & 0x80) == 0
                                ? std::string(kFieldNames[how % std::size(kFieldNames)])
                                : build_text(in);
          v.properties.emplace_back(std::move(key), member);
        }
      }
      break;
    }
    case 8:
      v.type = napi_symbol;
      break;
    default:
      v.type = napi_bigint;
      break;
  }
  return env.make(std::move(v));
}

// --- What is expected of the reader and of the checks.

const Value* property(const Value& object, std::string_view name, bool* throws) {
  *throws = false;
  // A null result has two meanings that `throws` separates: a getter that throws, or no such
  // property. `napi_get_property` uses this same lookup, so the model and the expectations agree
  // on which duplicate counts.
  for (const auto& [key, value] : object.properties) {
    if (key == name) {
      *throws = value == nullptr;
      return value;
    }
  }
  return nullptr;
}

// Arrays pass because their type is `napi_object`, and functions pass because properties can be
// read from them. JavaScript's null has its own type and does not.
bool is_objectish(const Value* v) {
  return v != nullptr && (v->type == napi_object || v->type == napi_function);
}

// A field's place, as the reader appends it to a failure.
bool ends_with_place(std::string_view message) {
  // Top-level fields suffice even for nested failures: a bad `name` inside a repo must still
  // produce a message that ends with the place of `repos`.
  static constexpr std::string_view kTop[] = {"org",   "apiKey",     "repos",  "mountedRepos",
                                              "cache", "apiBaseUrl", "vcsUrl", "telemetry"};
  for (const auto field : kTop) {
    if (message.ends_with(std::string(" on JsTulvFileSystemConfig.") + std::string(field))) {
      return true;
    }
  }
  return false;
}

bool known_code(std::string_view code) {
  static constexpr std::string_view kCodes[] = {
      "InvalidArg",      "ObjectExpected", "StringExpected", "NumberExpected",
      "BooleanExpected", "ArrayExpected",  "GenericFailure", "PendingException"};
  for (const auto c : kCodes) {
    if (c == code) return true;
  }
  return false;
}

// Flattens a configuration into one string so that two reads can be compared. Numbers go through
// `number_text`, which lets a NaN size equal itself, as `==` on doubles would not. The NUL
// separators keep "ab", "c" apart from "a", "bc".
std::string describe(const tulv::napi::JsTulvFileSystemConfig& c) {
  std::string out = c.org + '\0' + c.api_key + '\0';
  for (const auto& r : c.repos) {
    out += r.name + '\0' + r.bookmark.value_or("-") + '\0' + r.change_id.value_or("-") + '\0' +
           (r.read_only ? (*r.read_only ? "t" : "f") : "-");
  }
  if (c.mounted_repos) {
    if (const auto* names = std::get_if<std::vector<std::string>>(&*c.mounted_repos)) {
      for (const auto& n : *names) out += n + '\0';
    } else {
      out += "text:" + std::get<std::string>(*c.mounted_repos);
    }
  }
  if (c.cache && c.cache->disk_cache) {
    out += c.cache->disk_cache->path;
    if (c.cache->disk_cache->max_size_bytes) {
      out += tulv::napi::number_text(*c.cache->disk_cache->max_size_bytes);
    }
  }
  out += c.api_base_url.value_or("-") + '\0' + c.vcs_url.value_or("-") + '\0';
  if (c.telemetry) out += c.telemetry->log_level.value_or("-");
  return out;
}

// The text `value` holds when it is a string.
bool same_text(const Value* value, const std::string& text) {
  return value != nullptr && value->type == napi_string && value->text == text;
}

// Runs only after a successful read. `throws` is ignored because a throwing getter also yields
// null, which `same_text` and the test on `repos` already reject.
void check_read(const Value& root, const tulv::napi::JsTulvFileSystemConfig& c) {
  bool throws = false;
  check(same_text(property(root, "org", &throws), c.org));
  check(same_text(property(root, "apiKey", &throws), c.api_key));
  const Value* repos = property(root, "repos", &throws);
  check(repos != nullptr && repos->array && repos->elements.size() == c.repos.size());
  for (std::size_t i = 0; i < c.repos.size(); ++i) {
    const Value* repo = repos->elements[i];
    // The object test has to come first: the element may be null for a throwing getter, and
    // `*repo` is dereferenced right after.
    check(is_objectish(repo) && same_text(property(*repo, "name", &throws), c.repos[i].name));
    const Value* read_only = property(*repo, "readOnly", &throws);
    // Undefined counts as absent but JavaScript's null does not, so a successful read must not
    // have turned a null `readOnly` into a missing one.
    const bool absent = read_only == nullptr || read_only->type == napi_undefined;
    check(absent != c.repos[i].read_only.has_value());
  }
  const Value* api = property(root, "apiBaseUrl", &throws);
  check((api != nullptr && api->type != napi_undefined) == c.api_base_url.has_value());
  if (c.api_base_url) check(same_text(api, *c.api_base_url));
}

bool valid_change_id(const std::string& text) {
  if (text.size() != 32) return false;
  for (const char ch : text) {
    if (ch < 'k' || ch > 'z') return false;
  }
  return true;
}

void check_number_text(double value) {
  const std::string text = tulv::napi::number_text(value);
  check(text.find('e') == std::string::npos);
  // NaN is handled first because it compares unequal to everything, itself included, so the round
  // trip below could not succeed. Its sign is not examined.
  if (std::isnan(value)) {
    check(text == "NaN");
    return;
  }
  if (std::isinf(value)) {
    check(text == (value > 0 ? "inf" : "-inf"));
    return;
  }
  // The text reads back to the very same number, its sign included.
  const double back = std::strtod(text.c_str(), nullptr);
  // `==` treats -0.0 and 0.0 as equal, hence the separate comparison of sign bits.
  check(back == value && std::signbit(back) == std::signbit(value));
}

void check_quoted(std::string_view text) {
  const std::string q = tulv::napi::quoted_text(text);
  check(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  for (std::size_t i = 0; i < q.size(); ++i) {
    const auto c = static_cast<unsigned char>(q[i]);
    check(c >= 0x20 && c != 0x7f);
    // C2 followed by 80 to 9F is the UTF-8 form of the control characters U+0080 to U+009F. C2
    // cannot be a continuation byte, so this pair does not match in the middle of another
    // character.
    if (c == 0xC2 && i + 1 < q.size()) {
      const auto next = static_cast<unsigned char>(q[i + 1]);
      check(next < 0x80 || next > 0x9f);
    }
  }
}

// Works out independently which failure should come first, then runs `core_options` and compares.
// On success it goes on to compare the resulting options with what was read.
void check_options(const tulv::napi::JsTulvFileSystemConfig& c) {
  check_quoted(c.org);
  if (c.api_base_url) check_quoted(*c.api_base_url);
  if (c.cache && c.cache->disk_cache && c.cache->disk_cache->max_size_bytes) {
    check_number_text(*c.cache->disk_cache->max_size_bytes);
  }

  // The first failure the checks must meet, in their order; the two addresses are the service
  // client's to judge, so only their place is known.
  std::optional<std::string> first;
  for (const auto& r : c.repos) {
    // Presence decides, not content: an empty bookmark beside a change ID is still a conflict. The
    // conflict is tested before the ID's form, and an earlier repo's failure wins over a later
    // one's.
    if (r.bookmark && r.change_id) {
      first = "bookmark and change_id are mutually exclusive";
    } else if (r.change_id && !valid_change_id(*r.change_id)) {
      // Only the beginning of the message is fixed here; `starts_with` below leaves the reason
      // after the colon open.
      first = "invalid reverse-hex change ID '" + *r.change_id + "': ";
    }
    if (first) break;
  }
  if (!first && c.mounted_repos) {
    // The comparison is exact, so "All" and the empty string both fail.
    if (const auto* text = std::get_if<std::string>(&*c.mounted_repos); text && *text != "all") {
      first = "mountedRepos must be an array of repo names or the string \"all\", got ";
    }
  }
  std::optional<double> max;
  if (c.cache && c.cache->disk_cache) max = c.cache->disk_cache->max_size_bytes;
  if (!first && max && (std::isnan(*max) || std::isinf(*max) || *max < 0)) {
    first = "disk_cache.max_size_bytes must be a non-negative finite number, got " +
            tulv::napi::number_text(*max);
  }

  auto options = tulv::napi::core_options(c);
  if (!options) {
    check(options.error().code == "InvalidArg");
    const std::string& m = options.error().message;
    // A predicted failure must be the one reported even when an address is bad too, so the
    // addresses have to be judged after all the other checks.
    if (first) {
      check(m.starts_with(*first));
    } else {
      check(m.starts_with("invalid apiBaseUrl ") || m.starts_with("invalid vcsUrl "));
    }
    return;
  }
  check(!first.has_value());
  check(options->orgs.size() == 1);
  const auto& org = options->orgs.front();
  check(org.name == c.org && org.api_key == c.api_key && org.repos.size() == c.repos.size());
  for (std::size_t i = 0; i < c.repos.size(); ++i) {
    const auto& spec = org.repos[i];
    const auto& r = c.repos[i];
    check(spec.name == r.name && spec.read_only == r.read_only.value_or(false));
    // Tests whether either optional is set, matching the rule above that an empty text still
    // counts as given.
    check(spec.rev.has_value() == (r.bookmark || r.change_id));
    if (r.bookmark) check(*spec.rev == tulv::data::RevSelector::bookmark(*r.bookmark));
    if (r.change_id) {
      const auto* change = std::get_if<tulv::client::RepoTarget::Change>(&spec.rev->value);
      // Turning the parsed ID back into text must reproduce the input, which shows that parsing
      // lost nothing.
      check(change != nullptr && change->id.to_string() == *r.change_id);
    }
  }
  // Absent, "all" and an empty array all mount everything; an array mounts its distinct names.
  std::set<std::string> names;
  // The set drops duplicates, so ["a", "a"] expects just "a". A text here can only be "all", since
  // any other text set `first`, and it leaves the set empty.
  if (c.mounted_repos) {
    if (const auto* list = std::get_if<std::vector<std::string>>(&*c.mounted_repos)) {
      names.insert(list->begin(), list->end());
    }
  }
  check(org.mounted.has_value() == !names.empty());
  if (org.mounted) check(*org.mounted == names);
  const auto cache_path = options->disk_cache.path();
  check(cache_path.has_value() == (c.cache && c.cache->disk_cache));
  if (max) {
    const auto* enabled =
        std::get_if<tulv::data::DiskCacheConfig::Enabled>(&options->disk_cache.value);
    // The comparison must precede the cast, because converting a double outside the target's range
    // is undefined behaviour. Thus 2^64 and above become UINT64_MAX, while 1.9 becomes 1. NaN and
    // negative sizes cannot get here, as they set `first`.
    const std::uint64_t want =
        *max >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(*max);
    check(enabled != nullptr && enabled->max_size_bytes == want);
  }
  if (c.api_base_url) {
    const std::string& given = *c.api_base_url;
    // One exact trailing "/v1" is removed and nothing else; an address ending in "/v1/" has to
    // come through unchanged.
    const bool cut = given.size() >= 3 && given.ends_with("/v1");
    check(options->api_base_url == (cut ? given.substr(0, given.size() - 3) : given));
  }
  if (c.vcs_url) check(options->vcs_url == *c.vcs_url);
}

}  // namespace

// --- The Node-API functions the reader and its errors call.

extern "C" {

// Type queries and value extraction run no JavaScript, so they leave `pending` unchecked and keep
// working while an exception is waiting.
napi_status napi_typeof(napi_env, napi_value value, napi_valuetype* result) {
  if (value == nullptr || result == nullptr) return napi_invalid_arg;
  *result = value_of(value)->type;
  return napi_ok;
}

napi_status napi_create_string_utf8(napi_env env, const char* str, size_t length,
                                    napi_value* result) {
  if (result == nullptr || (str == nullptr && length != 0)) return napi_invalid_arg;
  Value v;
  v.type = napi_string;
  // The bytes are stored unrepaired, so keeping `Value::text` valid UTF-8 is up to the caller.
  // NAPI_AUTO_LENGTH means `str` ends at its NUL.
  v.text = length == NAPI_AUTO_LENGTH ? std::string(str) : std::string(str, length);
  *result = handle(env_of(env)->make(std::move(v)));
  return napi_ok;
}

napi_status napi_get_property(napi_env env, napi_value object, napi_value key, napi_value* result) {
  Env& e = *env_of(env);
  // Tested before the arguments, so a pending exception decides the status whatever else is
  // passed.
  if (e.pending) return napi_pending_exception;
  if (object == nullptr || key == nullptr || result == nullptr) return napi_invalid_arg;
  const Value& o = *value_of(object);
  if (o.type != napi_object && o.type != napi_function) return napi_object_expected;
  bool throws = false;
  const Value* found = property(o, value_of(key)->text, &throws);
  // Records the exception and leaves `*result` unwritten, so callers must look at the status
  // before using the result.
  if (throws) {
    e.pending = true;
    e.thrown = &e.exception;
    return napi_pending_exception;
  }
  *result = handle(found != nullptr ? found : &e.undefined);
  return napi_ok;
}

napi_status napi_get_value_string_utf8(napi_env, napi_value value, char* buf, size_t bufsize,
                                       size_t* result) {
  if (value == nullptr) return napi_invalid_arg;
  const Value& v = *value_of(value);
  if (v.type != napi_string) return napi_string_expected;
  // A null buffer asks for the length alone, in bytes and without the terminator. The caller then
  // passes a buffer with room for one more byte.
  if (buf == nullptr) {
    if (result == nullptr) return napi_invalid_arg;
    *result = v.text.size();
    return napi_ok;
  }
  if (bufsize == 0) {
    if (result != nullptr) *result = 0;
    return napi_ok;
  }
  // One byte is reserved for the NUL: "abc" with a `bufsize` of 3 copies two bytes and reports 2.
  const std::size_t n = std::min(v.text.size(), bufsize - 1);
  std::memcpy(buf, v.text.data(), n);
  buf[n] = '\0';
  if (result != nullptr) *result = n;
  return napi_ok;
}

napi_status napi_get_value_bool(napi_env, napi_value value, bool* result) {
  if (value == nullptr || result == nullptr) return napi_invalid_arg;
  if (value_of(value)->type != napi_boolean) return napi_boolean_expected;
  *result = value_of(value)->boolean;
  return napi_ok;
}

napi_status napi_get_value_double(napi_env, napi_value value, double* result) {
  if (value == nullptr || result == nullptr) return napi_invalid_arg;
  if (value_of(value)->type != napi_number) return napi_number_expected;
  *result = value_of(value)->number;
  return napi_ok;
}

napi_status napi_is_array(napi_env, napi_value value, bool* result) {
  if (value == nullptr || result == nullptr) return napi_invalid_arg;
  *result = value_of(value)->array;
  return napi_ok;
}

napi_status napi_get_array_length(napi_env, napi_value value, uint32_t* result) {
  if (value == nullptr || result == nullptr) return napi_invalid_arg;
  if (!value_of(value)->array) return napi_array_expected;
  *result = static_cast<uint32_t>(value_of(value)->elements.size());
  return napi_ok;
}

napi_status napi_get_element(napi_env env, napi_value object, uint32_t index, napi_value* result) {
  Env& e = *env_of(env);
  if (e.pending) return napi_pending_exception;
  if (object == nullptr || result == nullptr) return napi_invalid_arg;
  const Value& o = *value_of(object);
  if (o.type != napi_object && o.type != napi_function) return napi_object_expected;
  // Reading past the end gives undefined, as in JavaScript. An object that is not an array has no
  // elements, so each index ends up here.
  if (index >= o.elements.size()) {
    *result = handle(&e.undefined);
    return napi_ok;
  }
  if (o.elements[index] == nullptr) {
    e.pending = true;
    e.thrown = &e.exception;
    return napi_pending_exception;
  }
  *result = handle(o.elements[index]);
  return napi_ok;
}

napi_status napi_get_and_clear_last_exception(napi_env env, napi_value* result) {
  Env& e = *env_of(env);
  if (result == nullptr) return napi_invalid_arg;
  *result = handle(e.pending ? e.thrown : &e.undefined);
  // Clearing comes after `*result` has taken `thrown`; from here on property reads work again.
  e.pending = false;
  e.thrown = nullptr;
  return napi_ok;
}

napi_status napi_is_exception_pending(napi_env env, bool* result) {
  if (result == nullptr) return napi_invalid_arg;
  *result = env_of(env)->pending;
  return napi_ok;
}

napi_status napi_create_error(napi_env env, napi_value code, napi_value msg, napi_value* result) {
  if (msg == nullptr || result == nullptr) return napi_invalid_arg;
  if (value_of(msg)->type != napi_string) return napi_string_expected;
  Value v;
  v.type = napi_object;
  v.properties.emplace_back("message", value_of(msg));
  // The code is optional; without one the error object simply has no `code` property.
  if (code != nullptr) v.properties.emplace_back("code", value_of(code));
  *result = handle(env_of(env)->make(std::move(v)));
  return napi_ok;
}

napi_status napi_throw(napi_env env, napi_value error) {
  Env& e = *env_of(env);
  // A second throw does not replace the first, so a getter's own exception survives when an error
  // is thrown on top of it.
  if (e.pending) return napi_pending_exception;
  if (error == nullptr) return napi_invalid_arg;
  e.pending = true;
  e.thrown = value_of(error);
  return napi_ok;
}

napi_status napi_throw_error(napi_env env, const char* code, const char* msg) {
  napi_value code_value = nullptr;
  napi_value message = nullptr;
  napi_value error = nullptr;
  if (code != nullptr) napi_create_string_utf8(env, code, NAPI_AUTO_LENGTH, &code_value);
  // The statuses are not examined: a null `msg` leaves `message` and then `error` null, and
  // `napi_throw` reports the invalid argument.
  napi_create_string_utf8(env, msg, NAPI_AUTO_LENGTH, &message);
  napi_create_error(env, code_value, message, &error);
  return napi_throw(env, error);
}

}  // extern "C"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A fresh Env for each input, so no value or pending exception carries over from one run to the
  // next.
  Env env;
  env.exception.type = napi_object;
  Reader in(std::string_view(reinterpret_cast<const char*>(data), size));
  const Value* root = build(env, in, 0);
  const auto napi_env_handle = reinterpret_cast<napi_env>(&env);

  auto first = tulv::napi::read_config(napi_env_handle, handle(root));
  // Taken before `throw_js_error` below can set `pending`, so it tells whether the read itself
  // left an exception behind.
  const bool threw = env.pending;
  if (first) {
    check(!threw);
    check(is_objectish(root));
    check_read(*root, *first);
    check_options(*first);
  } else {
    const auto& error = first.error();
    check(known_code(error.code) && !error.message.empty());
    // A getter's exception is the one left to propagate, and only then is one pending.
    check(threw == (error.code == "PendingException"));
    // Only an object-like root has fields whose place can be named; for any other root just the
    // code and a non-empty message are required. The three missing-field messages name the field
    // without the place suffix.
    if (is_objectish(root)) {
      check(ends_with_place(error.message) || error.message == "Missing field `org`" ||
            error.message == "Missing field `apiKey`" || error.message == "Missing field `repos`");
    }
    // Whatever failed, the constructor throws something.
    tulv::napi::throw_js_error(napi_env_handle, error);
    check(env.pending);
  }

  // Reading again, with nothing pending, gives the same outcome.
  env.pending = false;
  // Without this reset the second read would meet the exception left by the first, and its
  // property reads would fail with `napi_pending_exception`.
  env.thrown = nullptr;
  auto second = tulv::napi::read_config(napi_env_handle, handle(root));
  check(first.has_value() == second.has_value());
  if (first) {
    check(describe(*first) == describe(*second));
  } else {
    check(first.error() == second.error());
  }
  return 0;
}
