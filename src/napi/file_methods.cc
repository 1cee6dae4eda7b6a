#include "napi/file_methods.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "napi/arguments.h"
#include "napi/classes.h"
#include "napi/encoding.h"
#include "napi/epoch_time.h"
#include "napi/joined_names.h"
#include "napi/method_frame.h"
#include "napi/option_checks.h"
#include "napi/results.h"
#include "napi/tulv_file_system.h"
#include "path/path_error.h"
#include "path/quick_reads.h"
#include "path/tulv_fs.h"
#include "util/log.h"

namespace tulv::napi {

namespace {

// What a body borrows from the instance: the path layer and the instance span. Copies of the
// handles, so the body never reads the native object after the call has settled.
struct Instance {
  std::shared_ptr<path::TulvFs> fs;
  std::optional<log::Span> span;
  // The instance's hint for quick reads, set only while a quick form runs on the JavaScript
  // thread; never handed to a body.
  OversizedReads* oversized = nullptr;
};

Instance instance_of(const TulvFileSystemNative& native) { return {native.fs(), native.span()}; }

JsError body_error(path::JsError error) {
  return JsError{std::move(error.code), std::move(error.message)};
}

// Runs `work` inside the instance span when the instance has one, so that the events of the
// path and inode operations reach its log callback.
template <class F>
auto in_span(const Instance& instance, F&& work) {
  std::optional<log::SpanEnter> entered;
  if (instance.span) entered.emplace(instance.span->enter());
  return std::forward<F>(work)();
}

template <class T>
using Converted = std::expected<T, JsError>;

// The argument kinds, by the native value each gives.
struct Str {
  using type = std::string;
  static Converted<type> convert(napi_env env, napi_value v, std::string_view what) {
    return string_arg(env, v, what);
  }
};
struct OptStr {
  using type = std::optional<std::string>;
  static Converted<type> convert(napi_env env, napi_value v, std::string_view what) {
    return optional_string_arg(env, v, what);
  }
};
struct Num {
  using type = double;
  static Converted<type> convert(napi_env env, napi_value v, std::string_view what) {
    return number_arg(env, v, what);
  }
};
struct Uint32Number {
  using type = double;
  static Converted<type> convert(napi_env env, napi_value v, std::string_view what) {
    return uint32_number_arg(env, v, what);
  }
};
struct OptBool {
  using type = std::optional<bool>;
  static Converted<type> convert(napi_env env, napi_value v, std::string_view what) {
    return optional_bool_arg(env, v, what);
  }
};
struct Buf {
  using type = std::string;
  static Converted<type> convert(napi_env env, napi_value v, std::string_view what) {
    return buffer_arg(env, v, what);
  }
};
// The text of writeText and appendText, which points a caller holding bytes to the bytes method.
template <ArgName BytesMethod>
struct TextOf {
  using type = std::string;
  static Converted<type> convert(napi_env env, napi_value v, std::string_view what) {
    return text_arg(env, v, what, BytesMethod.text);
  }
};

using Path = Named<Str, "path">;
using Src = Named<Str, "src">;
using Dest = Named<Str, "dest">;
using Data = Named<Buf, "data">;
using EncodingArg = Named<OptStr, "encoding">;
using Recursive = Named<OptBool, "recursive">;

// Arguments that may be large (written bytes, texts): a call with one leaves the release of its
// body's captures to the worker (see `CallCompletion`), and the others to the JavaScript thread.
template <class Kind>
struct MayBeLarge : std::false_type {};
template <>
struct MayBeLarge<Data> : std::true_type {};
template <ArgName BytesMethod, ArgName Name>
struct MayBeLarge<Named<TextOf<BytesMethod>, Name>> : std::true_type {};

// The arguments in order; the first refused one ends the conversion, the later ones unread.
template <class... Kinds, std::size_t... I>
Converted<std::tuple<typename Kinds::type...>> convert_args(napi_env env, const napi_value* argv,
                                                            std::index_sequence<I...>) {
  std::tuple<std::optional<typename Kinds::type>...> converted;
  std::optional<JsError> refused;
  (
      [&] {
        if (refused) return;
        auto value = Kinds::convert(env, argv[I]);
        if (value) {
          std::get<I>(converted).emplace(std::move(*value));
        } else {
          refused = std::move(value.error());
        }
      }(),
      ...);
  if (refused) return std::unexpected(std::move(*refused));
  return std::tuple<typename Kinds::type...>(std::move(*std::get<I>(converted))...);
}

// Whether this turn of the event loop may still settle a call answered on the JavaScript thread
// at once (see `CompletionChannel::answer_at_once_allowed`).
bool answers_at_once(napi_env env) {
  auto channel = CompletionChannel::of(env);
  return channel && (*channel)->answer_at_once_allowed(env);
}

template <class R, class... Kinds>
using Body = std::expected<R, JsError> (*)(const Instance&, typename Kinds::type...);

// The result of a read found on the JavaScript thread, or none: the body runs on the pool.
template <class R, class... Kinds>
using QuickBody = std::optional<std::expected<R, JsError>> (*)(const Instance&,
                                                               const typename Kinds::type&...);

// A file method whose arguments are of `Kinds`, in order, and whose body is `body`. With `quick`,
// the call is first tried on the JavaScript thread, where it answers only what it can without
// waiting; every other call, and every call it gives up on, runs `body` from the beginning.
// g++ 12 takes the variant's storage of a moved answer for uninitialised (a false warning).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <class R, class... Kinds>
napi_value file_method(napi_env env, napi_callback_info info, Body<R, Kinds...> body,
                       QuickBody<R, Kinds...> quick = nullptr) {
  return run_method<R, TulvFileSystemNative, !(MayBeLarge<Kinds>::value || ...)>(
      env, info, sizeof...(Kinds), kFileSystemTag, "TulvFileSystem",
      [body, quick](napi_env env, const napi_value* argv,
                    TulvFileSystemNative& native) -> Converted<BodyOrAnswer<R>> {
        auto args = convert_args<Kinds...>(env, argv, std::index_sequence_for<Kinds...>());
        if (!args) return std::unexpected(std::move(args.error()));
        Instance in = instance_of(native);
        if (quick != nullptr) {
          in.oversized = &native.oversized_reads();
          // Past this turn's budget an answer settles at the end of the turn, so the loop turns.
          const bool at_once = answers_at_once(env);
          std::optional<std::expected<R, JsError>> answer;
          try {
            answer = std::apply([&](const auto&... a) { return quick(in, a...); }, *args);
          } catch (...) {
            // Nothing was changed: the pool's body answers instead.
            answer.reset();
          }
          if (answer && at_once) return BodyOrAnswer<R>(std::in_place_index<1>, std::move(*answer));
          if (answer) {
            return BodyOrAnswer<R>(std::in_place_index<2>, LaterAnswer<R>{std::move(*answer)});
          }
          in.oversized = nullptr;
        }
        return BodyOrAnswer<R>(
            std::in_place_index<0>,
            MethodBody<R>([body, in = std::move(in), args = std::move(*args)]() mutable {
              return std::apply([&](auto&&... a) { return body(in, std::move(a)...); },
                                std::move(args));
            }));
      });
}
#pragma GCC diagnostic pop

// --- Bodies. Each runs on a pool thread. The checks that need no path (encodings, times) run
// before the instance span is entered; the path work runs inside it.

JsError path_error(path::PathError error) {
  return body_error(path::to_js_error(std::move(error)));
}

template <class T>
std::expected<T, JsError> path_result(std::expected<T, path::PathError>&& r) {
  if (!r) return std::unexpected(path_error(std::move(r.error())));
  return std::move(*r);
}

// The same, with a refusal that names inodes said by `path`.
std::expected<Nothing, JsError> done(std::expected<void, path::PathError>&& r,
                                     std::string_view path) {
  if (!r) return std::unexpected(path_error(path::located(std::move(r.error()), path)));
  return Nothing{};
}

std::expected<std::string, JsError> read_text_body(const Instance& in, std::string path,
                                                   std::optional<std::string> encoding_name) {
  // An unsupported name fails before the file is looked at.
  auto encoding = encoding_from_name(encoding_name);
  if (!encoding) return std::unexpected(body_error(encoding.error()));
  auto bytes = in_span(in, [&] {
    const bool checked_text = *encoding == Encoding::Utf8 || *encoding == Encoding::Ascii;
    return checked_text ? in.fs->read_file(path) : in.fs->read_all(path);
  });
  if (!bytes) return std::unexpected(path_error(std::move(bytes.error())));
  auto text = bytes_to_text(std::move(*bytes), *encoding);
  if (!text) return std::unexpected(body_error(text.error()));
  return std::move(*text);
}

std::expected<Bytes, JsError> read_bytes_body(const Instance& in, std::string path) {
  auto bytes = in_span(in, [&] { return in.fs->read_file(path); });
  if (!bytes) return std::unexpected(path_error(std::move(bytes.error())));
  return Bytes{std::move(*bytes), nullptr, 0};
}

std::expected<Nothing, JsError> store_bytes(const Instance& in, const std::string& path,
                                            const std::string& bytes, bool append) {
  return done(in_span(in,
                      [&] {
                        return append ? in.fs->append_file(path, bytes)
                                      : in.fs->write_file(path, bytes);
                      }),
              path);
}

std::expected<Nothing, JsError> write_text_body(const Instance& in, std::string path,
                                                std::string text,
                                                std::optional<std::string> encoding_name) {
  auto bytes = text_to_bytes(std::move(text), encoding_name);
  if (!bytes) return std::unexpected(body_error(bytes.error()));
  return store_bytes(in, path, *bytes, false);
}

std::expected<Nothing, JsError> append_text_body(const Instance& in, std::string path,
                                                 std::string text,
                                                 std::optional<std::string> encoding_name) {
  auto bytes = text_to_bytes(std::move(text), encoding_name);
  if (!bytes) return std::unexpected(body_error(bytes.error()));
  return store_bytes(in, path, *bytes, true);
}

std::expected<Nothing, JsError> write_bytes_body(const Instance& in, std::string path,
                                                 std::string data) {
  return store_bytes(in, path, data, false);
}

std::expected<Nothing, JsError> append_bytes_body(const Instance& in, std::string path,
                                                  std::string data) {
  return store_bytes(in, path, data, true);
}

// Any error at all, an invalid path included, reads as false.
std::expected<bool, JsError> exists_body(const Instance& in, std::string path) {
  return in_span(in, [&] { return in.fs->resolve(path).has_value(); });
}

std::expected<FileStats, JsError> stat_of(const Instance& in, const std::string& path,
                                          bool follow) {
  auto attr = in_span(in, [&] { return in.fs->stat(path, follow); });
  if (!attr) return std::unexpected(path_error(std::move(attr.error())));
  return file_stats(*attr);
}

std::expected<FileStats, JsError> stat_body(const Instance& in, std::string path) {
  return stat_of(in, path, true);
}

std::expected<FileStats, JsError> lstat_body(const Instance& in, std::string path) {
  return stat_of(in, path, false);
}

// A listing's name, viewed (for the join) and taken (for the list kept when the names cannot be
// joined): a pool listing's own strings move, a quick listing's views into the cache are copied.
std::string_view entry_name(const path::DirEntry& e) { return e.name; }
std::string_view entry_name(const inode::ListedName& e) { return e.name; }
std::string take_name(path::DirEntry& e) { return std::move(e.name); }
std::string take_name(const inode::ListedName& e) { return std::string(e.name); }

// The listing's names joined (`joined_names`), straight from the entries: a quick answer made on
// the JavaScript thread copies each name once.
template <class Entry>
DirNames dir_names(std::vector<Entry>& entries) {
  DirNames out;
  out.joined = joined_names(entries, [](const Entry& e) { return entry_name(e); });
  if (out.joined) return out;
  out.names.reserve(entries.size());
  for (auto& e : entries) out.names.push_back(take_name(e));
  return out;
}

template <class Entry>
DirEntries dir_entries(std::vector<Entry>& entries) {
  DirEntries out;
  out.joined = joined_names(entries, [](const Entry& e) { return entry_name(e); });
  if (out.joined) {
    out.kinds.resize(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      out.kinds[i] = kind_digit(static_cast<std::uint8_t>(entries[i].kind));
    }
    return out;
  }
  out.entries.reserve(entries.size());
  for (auto& e : entries) {
    out.entries.push_back(DirEntryResult{take_name(e), static_cast<std::uint8_t>(e.kind)});
  }
  return out;
}

std::expected<DirNames, JsError> readdir_body(const Instance& in, std::string path) {
  auto entries = path_result(in_span(in, [&] { return in.fs->read_dir(path); }));
  if (!entries) return std::unexpected(entries.error());
  // Joined here, so that the JavaScript thread only makes the strings.
  return dir_names(*entries);
}

std::expected<DirEntries, JsError> readdir_with_file_types_body(const Instance& in,
                                                                std::string path) {
  auto entries = path_result(in_span(in, [&] { return in.fs->read_dir(path); }));
  if (!entries) return std::unexpected(entries.error());
  return dir_entries(*entries);
}

std::expected<std::string, JsError> readlink_body(const Instance& in, std::string path) {
  return path_result(in_span(in, [&] { return in.fs->read_link(path); }));
}

std::expected<std::string, JsError> realpath_body(const Instance& in, std::string path) {
  auto entry = path_result(in_span(in, [&] { return in.fs->resolve_path(path, true); }));
  if (!entry) return std::unexpected(entry.error());
  return std::move(entry->canonical_path);
}

std::expected<Nothing, JsError> mkdir_body(const Instance& in, std::string path,
                                           std::optional<bool> recursive) {
  return done(in_span(in, [&] { return in.fs->mkdir(path, recursive.value_or(false)); }), path);
}

// The target's length is checked first, before anything is resolved.
std::expected<Nothing, JsError> symlink_body(const Instance& in, std::string target,
                                             std::string path) {
  return done(in_span(in, [&] { return in.fs->symlink(target, path); }), path);
}

// Hard links are refused whatever the two paths are; neither is looked at.
std::expected<Nothing, JsError> link_body(const Instance& /*in*/, std::string /*existing*/,
                                          std::string /*new_path*/) {
  return std::unexpected(path_error(path::PathError::Unsupported{"hard links"}));
}

// Sets attributes of what `path` resolves to (the final link followed); what they change is
// the inode layer's decision.
std::expected<Nothing, JsError> set_attributes(const Instance& in, const std::string& path,
                                               std::optional<std::uint32_t> mode,
                                               std::optional<inode::WallTime> atime,
                                               std::optional<inode::WallTime> mtime) {
  return done(in_span(in, [&] { return in.fs->set_attributes(path, mode, atime, mtime); }), path);
}

// A mode that is no 32-bit unsigned integer is refused before the path is looked at, as the
// times of `utimes` are: reduced to 32 bits, -1 would give a file every execute bit.
std::expected<Nothing, JsError> chmod_body(const Instance& in, std::string path, double mode) {
  auto bits = require_uint32("mode", mode);
  if (!bits) return std::unexpected(bits.error());
  return set_attributes(in, path, *bits, std::nullopt, std::nullopt);
}

std::expected<Nothing, JsError> utimes_body(const Instance& in, std::string path,
                                            double atime_millis, double mtime_millis) {
  auto atime = epoch_millis_to_time(atime_millis);
  if (!atime) return std::unexpected(atime.error());
  auto mtime = epoch_millis_to_time(mtime_millis);
  if (!mtime) return std::unexpected(mtime.error());
  return set_attributes(in, path, std::nullopt, *atime, *mtime);
}

// A destination inside the source tree, and a recursive removal of the root, an organisation
// or a repository directory, are refused before anything changes.
std::expected<Nothing, JsError> cp_body(const Instance& in, std::string from, std::string to,
                                        std::optional<bool> recursive) {
  return done(in_span(in, [&] { return in.fs->cp(from, to, recursive.value_or(false)); }), to);
}

std::expected<Nothing, JsError> mv_body(const Instance& in, std::string from, std::string to) {
  return done(in_span(in, [&] { return in.fs->mv(from, to); }), to);
}

std::expected<Nothing, JsError> rm_body(const Instance& in, std::string path,
                                        std::optional<bool> recursive, std::optional<bool> force) {
  return done(
      in_span(in,
              [&] { return in.fs->rm(path, recursive.value_or(false), force.value_or(false)); }),
      path);
}

// --- Quick forms of the reads, run on the JavaScript thread (see path/quick_reads.h). Each
// gives the body's result or error, or none.

// The most content and the most entries a read answers on the JavaScript thread: larger results
// cost more to copy and convert than the trip to the pool saves, and would hold the loop. A
// listing's walk, its copy out of the cache and its joining cost about 25 ns an entry; above
// `kQuickMaxEntries` they run on the pool, and the thread only makes the array, as node:fs's
// readdir does. At 256 entries an awaited chain of listings kept the thread busy without a pause
// (about 14 us a call, the names copied from the kept array, next to no collections), and the
// thousandth longest turns of the loop, where the machine's scheduler and interrupts cut into a
// busy thread, came out 1.5-2 times node:fs's same chain's, whose thread waits for its pool at
// every call; on the pool the thread waits too, and they came out at half of node:fs's.
// A quick `readBytes` copies the cached bytes once, into a Buffer the engine allocates (a Buffer
// never shares the cache's memory). The copy is a few microseconds; what holds the thread is the
// engine's and the allocator's: every 32 MiB of new Buffers the engine runs a young collection
// inside the allocation, and the memory it frees goes back to the system, so the next copies fault
// their pages in again. Answered at once, an awaited 64 KiB read then held the thread several
// times longer at its tail than node:fs's same call; above `kQuickMaxCopiedBytes` the pool reads
// into memory of our own, which the Buffer takes as it is.
constexpr std::uint64_t kQuickMaxBytes = 64 * 1024;
constexpr std::size_t kQuickMaxEntries = 128;
constexpr std::uint64_t kQuickMaxCopiedBytes = 16 * 1024;

template <class R, class T, class Convert>
std::optional<std::expected<R, JsError>> answered(path::QuickAnswer<T>&& quick, Convert&& convert) {
  if (!quick) return std::nullopt;
  if (!*quick)
    return std::expected<R, JsError>(std::unexpected(path_error(std::move(quick->error()))));
  return std::forward<Convert>(convert)(std::move(**quick));
}

std::optional<std::expected<bool, JsError>> exists_quick(const Instance& in,
                                                         const std::string& path) {
  auto found = path::quick_exists(*in.fs, path);
  if (!found) return std::nullopt;
  return *found;
}

std::optional<std::expected<FileStats, JsError>> stat_quick(const Instance& in,
                                                            const std::string& path) {
  return answered<FileStats>(path::quick_stat(*in.fs, path, true),
                             [](inode::InodeAttr attr) { return file_stats(attr); });
}

std::optional<std::expected<FileStats, JsError>> lstat_quick(const Instance& in,
                                                             const std::string& path) {
  return answered<FileStats>(path::quick_stat(*in.fs, path, false),
                             [](inode::InodeAttr attr) { return file_stats(attr); });
}

std::optional<std::expected<std::string, JsError>> read_text_quick(
    const Instance& in, const std::string& path, const std::optional<std::string>& encoding_name) {
  auto encoding = encoding_from_name(encoding_name);
  if (!encoding) return std::unexpected(body_error(encoding.error()));
  return answered<std::string>(path::quick_read_file(*in.fs, path, kQuickMaxBytes),
                               [&](std::string bytes) -> std::expected<std::string, JsError> {
                                 auto text = bytes_to_text(std::move(bytes), *encoding);
                                 if (!text) return std::unexpected(body_error(text.error()));
                                 return std::move(*text);
                               });
}

std::optional<std::expected<Bytes, JsError>> read_bytes_quick(const Instance& in,
                                                              const std::string& path) {
  // A file found over the limit lately goes to the pool without walking its path again.
  if (in.oversized != nullptr && in.oversized->skip(path)) return std::nullopt;
  bool over_limit = false;
  auto content = path::quick_read_content(*in.fs, path, kQuickMaxCopiedBytes, &over_limit);
  if (over_limit && in.oversized != nullptr) in.oversized->note(path);
  // The cached bytes are copied once, on conversion, straight into the Buffer.
  return answered<Bytes>(std::move(content), [](path::QuickContent content) {
    const auto n = static_cast<std::size_t>(content.size);
    return Bytes{{}, std::move(content.blob), n};
  });
}

std::optional<std::expected<DirNames, JsError>> readdir_quick(const Instance& in,
                                                              const std::string& path) {
  return answered<DirNames>(path::quick_read_dir(*in.fs, path, kQuickMaxEntries),
                            [](path::QuickListing listing) { return dir_names(listing.entries); });
}

std::optional<std::expected<DirEntries, JsError>> readdir_with_file_types_quick(
    const Instance& in, const std::string& path) {
  return answered<DirEntries>(
      path::quick_read_dir(*in.fs, path, kQuickMaxEntries),
      [](path::QuickListing listing) { return dir_entries(listing.entries); });
}

std::optional<std::expected<std::string, JsError>> readlink_quick(const Instance& in,
                                                                  const std::string& path) {
  return answered<std::string>(path::quick_read_link(*in.fs, path),
                               [](std::string target) { return target; });
}

std::optional<std::expected<std::string, JsError>> realpath_quick(const Instance& in,
                                                                  const std::string& path) {
  return answered<std::string>(path::quick_resolve(*in.fs, path, true), [](path::QuickEntry entry) {
    return std::move(entry.canonical_path);
  });
}

}  // namespace

napi_value append_bytes_method(napi_env env, napi_callback_info info) {
  return file_method<Nothing, Path, Data>(env, info, append_bytes_body);
}
napi_value append_text_method(napi_env env, napi_callback_info info) {
  return file_method<Nothing, Path, Named<TextOf<"appendBytes">, "text">, EncodingArg>(
      env, info, append_text_body);
}
napi_value chmod_method(napi_env env, napi_callback_info info) {
  return file_method<Nothing, Path, Named<Uint32Number, "mode">>(env, info, chmod_body);
}
napi_value cp_method(napi_env env, napi_callback_info info) {
  return file_method<Nothing, Src, Dest, Recursive>(env, info, cp_body);
}
napi_value exists_method(napi_env env, napi_callback_info info) {
  return file_method<bool, Path>(env, info, exists_body, exists_quick);
}
napi_value link_method(napi_env env, napi_callback_info info) {
  return file_method<Nothing, Named<Str, "existingPath">, Named<Str, "newPath">>(env, info,
                                                                                 link_body);
}
napi_value lstat_method(napi_env env, napi_callback_info info) {
  return file_method<FileStats, Path>(env, info, lstat_body, lstat_quick);
}
napi_value mkdir_method(napi_env env, napi_callback_info info) {
  return file_method<Nothing, Path, Recursive>(env, info, mkdir_body);
}
napi_value mv_method(napi_env env, napi_callback_info info) {
  return file_method<Nothing, Src, Dest>(env, info, mv_body);
}
napi_value read_bytes_method(napi_env env, napi_callback_info info) {
  return file_method<Bytes, Path>(env, info, read_bytes_body, read_bytes_quick);
}
napi_value read_text_method(napi_env env, napi_callback_info info) {
  return file_method<std::string, Path, EncodingArg>(env, info, read_text_body, read_text_quick);
}
napi_value readdir_method(napi_env env, napi_callback_info info) {
  return file_method<DirNames, Path>(env, info, readdir_body, readdir_quick);
}
napi_value readdir_with_file_types_method(napi_env env, napi_callback_info info) {
  return file_method<DirEntries, Path>(env, info, readdir_with_file_types_body,
                                       readdir_with_file_types_quick);
}
napi_value readlink_method(napi_env env, napi_callback_info info) {
  return file_method<std::string, Path>(env, info, readlink_body, readlink_quick);
}
napi_value realpath_method(napi_env env, napi_callback_info info) {
  return file_method<std::string, Path>(env, info, realpath_body, realpath_quick);
}
napi_value rm_method(napi_env env, napi_callback_info info) {
  return file_method<Nothing, Path, Recursive, Named<OptBool, "force">>(env, info, rm_body);
}
napi_value stat_method(napi_env env, napi_callback_info info) {
  return file_method<FileStats, Path>(env, info, stat_body, stat_quick);
}
napi_value symlink_method(napi_env env, napi_callback_info info) {
  return file_method<Nothing, Named<Str, "target">, Path>(env, info, symlink_body);
}
napi_value utimes_method(napi_env env, napi_callback_info info) {
  return file_method<Nothing, Path, Named<Num, "atime">, Named<Num, "mtime">>(env, info,
                                                                              utimes_body);
}
napi_value write_bytes_method(napi_env env, napi_callback_info info) {
  return file_method<Nothing, Path, Data>(env, info, write_bytes_body);
}
napi_value write_text_method(napi_env env, napi_callback_info info) {
  return file_method<Nothing, Path, Named<TextOf<"writeBytes">, "text">, EncodingArg>(
      env, info, write_text_body);
}

}  // namespace tulv::napi
