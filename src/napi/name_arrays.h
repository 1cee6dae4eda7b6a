#pragma once

// The arrays of names made for the listings an environment read more than once, by the listing's
// joined text: a listing read again resolves with a fresh copy of the array made for it, instead
// of splitting the text into new strings again. Strings are values, so sharing them between the
// copies cannot be seen; each call still gets an array of its own. The copy is the rest
// parameter of a function made at registration, an array the engine makes from the arguments (no
// setter a program puts on `Array.prototype` runs), called through `Reflect.apply` as it was then.
// `readdirWithFileTypes` starts from the same copy, so a listing kept for either method serves
// both.
//
// A listing is kept at its second reading only, so a walk that lists each directory once pays
// no copy. At most `kMaxKept` listings and `kMaxBytes` of joined text are kept; the one used
// longest ago goes first.
//
// JavaScript thread only; the references go with the environment's data.

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tulv::napi {

class NameArrays {
 public:
  static constexpr std::size_t kMaxKept = 32;
  static constexpr std::size_t kMaxBytes = 1 << 20;
  // A longer listing is never kept: its copy would pass that many arguments.
  static constexpr std::size_t kMaxJoined = 64 * 1024;
  // Listings seen once, remembered by the hash of their text.
  static constexpr std::size_t kMaxSeen = 64;

  NameArrays() = default;
  NameArrays(const NameArrays&) = delete;
  NameArrays& operator=(const NameArrays&) = delete;

  // Makes the copier; without it nothing is ever kept.
  void init(napi_env env);
  // Deletes every reference. Before the environment's data goes.
  void clear(napi_env env);

  // A new array equal to the one kept for `joined`, or null when none is kept.
  napi_value copy_of(napi_env env, std::string_view joined);
  // Called with the array just made for `joined` (handed to the caller as it is): keeps a copy
  // of it when `joined` was met before. Returns nothing; a failure keeps nothing.
  void made(napi_env env, std::string_view joined, napi_value array);

 private:
  struct Kept {
    std::string joined;
    napi_ref array = nullptr;
    std::uint64_t used = 0;
  };
  napi_value copy(napi_env env, napi_value array) const;
  void drop(napi_env env, std::size_t index);

  napi_ref copier_ = nullptr;
  std::vector<Kept> kept_;
  std::size_t bytes_ = 0;
  std::uint64_t clock_ = 0;
  std::vector<std::size_t> seen_;  // ring of hashes
  std::size_t seen_next_ = 0;
};

}  // namespace tulv::napi
