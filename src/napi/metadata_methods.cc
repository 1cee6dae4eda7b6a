#include "napi/metadata_methods.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "napi/instance_method.h"
#include "napi/results.h"
#include "sync/xattrs.h"

namespace tulv::napi {

namespace {

struct MetadataArg {
  using type = MetadataEntries;
  static Converted<type> convert(napi_env env, napi_value v, std::string_view) {
    return metadata_entries_arg(env, v);
  }
};

bool reserved(std::string_view name) { return name == "org" || name == "repo"; }

// The service answers a metadata read with every entry of the path in one message, which may
// not pass 4 MiB; with a quarter of that for all of a path's entries, writers racing on one path
// still leave it readable. A name is bounded as a path's names are.
constexpr std::size_t kMaxMetadataNameBytes = 4096;
constexpr std::size_t kMaxPathMetadataBytes = 1024 * 1024;

JsError too_large(std::size_t bytes) {
  return path_error(path::PathError::invalid_argument(
      fmt::format("metadata of one path too large: {} > {} bytes", bytes, kMaxPathMetadataBytes)));
}

// The bytes of names and values the path holds once `entries` are applied to `stored`.
std::size_t metadata_bytes_after(const sync::XattrMap& stored,
                                 const std::vector<sync::XattrEntry>& entries) {
  std::unordered_map<std::string_view, std::size_t> sizes;
  for (const auto& [name, value] : stored) {
    // Shown in place of whatever is stored under them, and never stored by us.
    if (reserved(name)) continue;
    sizes[name] = name.size() + value.size();
  }
  for (const auto& entry : entries) {
    if (entry.value) {
      sizes[entry.name] = entry.name.size() + entry.value->size();
    } else {
      sizes.erase(entry.name);
    }
  }
  std::size_t total = 0;
  for (const auto& [name, size] : sizes) total += size;
  return total;
}

// Resolves `path` (links followed) and runs `work` on the inode layer with its inode number,
// holding the resolved reference until `work` returns.
template <class T, class F>
std::expected<T, JsError> on_resolved(const Instance& in, const std::string& path, F&& work) {
  auto done = in_span(in, [&]() -> std::expected<T, path::PathError> {
    const auto& ll = in.fs->ll();
    if (!ll) return std::unexpected(path::PathError::internal("no inode layer"));
    auto entry = in.fs->resolve(path);
    if (!entry) return std::unexpected(std::move(entry.error()));
    auto got = work(*ll, entry->ref.ino());
    if (!got) return std::unexpected(path::PathError(std::move(got.error())));
    return std::move(*got);
  });
  if (!done) return std::unexpected(path_error(std::move(done.error())));
  return std::move(*done);
}

std::expected<MetadataMap, JsError> get_metadata_body(const Instance& in, std::string path) {
  return on_resolved<MetadataMap>(in, path, [](inode::TulvLL& ll, inode::Ino ino) {
    // The service client refuses values that are not UTF-8 before they get here, so every value
    // is text.
    return sync::get_xattrs(ll, ino);
  });
}

std::expected<Nothing, JsError> set_metadata_body(const Instance& in, std::string path,
                                                  MetadataEntries entries) {
  for (const auto& [name, value] : entries) {
    if (reserved(name)) {
      return std::unexpected(path_error(path::PathError::invalid_argument(
          fmt::format("'{}' is a reserved, read-only metadata key", name))));
    }
    // The service refuses it with a bare "invalid argument" status, which would reach the caller
    // as an error number.
    if (name.empty()) {
      return std::unexpected(
          path_error(path::PathError::invalid_argument("a metadata name must not be empty")));
    }
    if (name.size() > kMaxMetadataNameBytes) {
      return std::unexpected(path_error(path::PathError::invalid_argument(
          fmt::format("metadata name too long: {} > {}", name.size(), kMaxMetadataNameBytes))));
    }
  }
  // Refused before the path is looked at when the entries alone cannot fit.
  std::size_t sent = 0;
  for (const auto& [name, value] : entries) sent += name.size() + (value ? value->size() : 0);
  if (sent > kMaxPathMetadataBytes) return std::unexpected(too_large(sent));
  std::vector<sync::XattrEntry> list;
  list.reserve(entries.size());
  for (auto& [name, value] : entries) {
    // An empty text removes the attribute, as a missing one does.
    if (value && value->empty()) value.reset();
    list.push_back(sync::XattrEntry{std::move(name), std::move(value), 0});
  }
  std::optional<std::size_t> refused;
  auto done = on_resolved<Nothing>(
      in, path, [&](inode::TulvLL& ll, inode::Ino ino) -> std::expected<Nothing, storage::FsError> {
        // Only a write that adds bytes can make the path unreadable; one whose metadata cannot
        // be read already goes ahead, since it may be what mends it.
        if (std::ranges::any_of(list,
                                [](const sync::XattrEntry& e) { return e.value.has_value(); })) {
          auto stored = sync::get_xattrs(ll, ino);
          if (std::size_t after = stored ? metadata_bytes_after(*stored, list) : 0;
              after > kMaxPathMetadataBytes) {
            refused = after;
            return Nothing{};
          }
        }
        auto removed = sync::set_xattrs(ll, ino, list);
        if (!removed) return std::unexpected(std::move(removed.error()));
        return Nothing{};
      });
  if (done && refused) return std::unexpected(too_large(*refused));
  return done;
}

std::expected<Nothing, JsError> clear_metadata_body(const Instance& in, std::string path) {
  return on_resolved<Nothing>(
      in, path, [](inode::TulvLL& ll, inode::Ino ino) -> std::expected<Nothing, storage::FsError> {
        auto cleared = sync::clear_xattrs(ll, ino);
        if (!cleared) return std::unexpected(std::move(cleared.error()));
        return Nothing{};
      });
}

}  // namespace

std::expected<MetadataEntries, JsError> metadata_entries_arg(napi_env env, napi_value value) try {
  // Checked first: the listing would convert a primitive to an object, or throw for `undefined`
  // and `null`.
  napi_valuetype kind = napi_undefined;
  if (napi_status s = napi_typeof(env, value, &kind); s != napi_ok) {
    return std::unexpected(JsError::of(s, "Failed to get property names of given object"));
  }
  if (kind != napi_object && kind != napi_function) {
    return std::unexpected(
        JsError::of(napi_object_expected, "Failed to get property names of given object"));
  }
  napi_value names = nullptr;
  if (napi_status s = napi_get_property_names(env, value, &names); s != napi_ok) {
    return std::unexpected(JsError::of(s, "Failed to get property names of given object"));
  }
  std::uint32_t count = 0;
  if (napi_status s = napi_get_array_length(env, names, &count); s != napi_ok) {
    return std::unexpected(JsError::of(s, "Failed to get property names of given object"));
  }
  MetadataEntries out;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    napi_value key = nullptr;
    napi_value item = nullptr;
    if (napi_status s = napi_get_element(env, names, i, &key); s != napi_ok) {
      return std::unexpected(JsError::of(s, "Failed to get property names of given object"));
    }
    auto name = string_arg(env, key);
    if (!name) return std::unexpected(name.error());
    if (napi_status s = napi_get_property(env, value, key, &item); s != napi_ok) {
      return std::unexpected(
          JsError::of(s, fmt::format("Failed to get property with field `{}`", *name)));
    }
    napi_valuetype type = napi_undefined;
    if (napi_status s = napi_typeof(env, item, &type); s != napi_ok) {
      return std::unexpected(
          JsError::of(s, fmt::format("Failed to get property with field `{}`", *name)));
    }
    if (type == napi_undefined) continue;
    if (type == napi_null) {
      out.emplace_back(std::move(*name), std::nullopt);
      continue;
    }
    auto text = string_arg(env, item, fmt::format("metadata.{}", *name));
    if (!text) return std::unexpected(text.error());
    out.emplace_back(std::move(*name), std::move(*text));
  }
  return out;
} catch (...) {
  // Entries too many or too large for the memory left.
  return std::unexpected(
      JsError::from_exception(std::current_exception(), "Failed to read the metadata entries"));
}

napi_value get_metadata_method(napi_env env, napi_callback_info info) {
  return instance_method<MetadataMap, Named<StrArg, "path">>(env, info, get_metadata_body);
}
napi_value set_metadata_method(napi_env env, napi_callback_info info) {
  return instance_method<Nothing, Named<StrArg, "path">, Named<MetadataArg, "metadata">>(
      env, info, set_metadata_body);
}
napi_value clear_metadata_method(napi_env env, napi_callback_info info) {
  return instance_method<Nothing, Named<StrArg, "path">>(env, info, clear_metadata_body);
}

}  // namespace tulv::napi
