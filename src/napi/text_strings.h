#pragma once

// The strings last made for the texts a call resolves with, by their bytes: a text equal to one
// of them resolves with that string again instead of a new one. Strings are values, so sharing
// one cannot be seen, and the bytes are compared in full, so the answer is the same. What it
// saves is the engine's allocation and copy of each warm read's text, which drive its young
// generation's collections and its first touches of fresh memory while the JavaScript thread
// waits.
//
// The strings are the elements of one array held by one reference (the engine version's
// references need not take strings). At most `kSlots` texts, each shorter than `kMaxText`, are
// kept; the one used longest ago is replaced. The bound keeps the worst case, a text compared
// in full with every kept one of its length, a few microseconds on the JavaScript thread.
//
// JavaScript thread only; the reference goes with the environment's data.

#include <node_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tulv::napi {

class TextStrings {
 public:
  static constexpr std::size_t kSlots = 8;
  static constexpr std::size_t kMaxText = 4 * 1024;

  TextStrings() = default;
  TextStrings(const TextStrings&) = delete;
  TextStrings& operator=(const TextStrings&) = delete;

  // Makes the array; without it nothing is ever kept.
  void init(napi_env env);
  // Deletes the reference. Before the environment's data goes.
  void clear(napi_env env);

  // The string kept for `text`, or null.
  napi_value find(napi_env env, std::string_view text);
  // Keeps `string`, just made from `text`, in place of the one used longest ago. A failure keeps
  // nothing.
  void made(napi_env env, std::string_view text, napi_value string);

 private:
  struct Slot {
    std::string text;
    bool filled = false;
    std::uint64_t used = 0;
  };
  napi_ref array_ = nullptr;
  std::array<Slot, kSlots> slots_{};
  std::uint64_t clock_ = 0;
};

}  // namespace tulv::napi
