/*
 * Keeps recently made JavaScript strings in one array and pairs each element with a native slot at
 * the same index, which holds the bytes to compare and the time of last use. A lookup that hits
 * returns the element and renews its slot; after a miss, the string made for the text is handed in
 * and takes over a slot. Both do nothing until the array has been created, and again once it has
 * been cleared.
 */
#include "napi/text_strings.h"

#include <algorithm>
#include <cstring>

namespace tulv::napi {

namespace {
constexpr std::array<const char*, TextStrings::kSlots> kIndexNames = {"0", "1", "2", "3",
                                                                      "4", "5", "6", "7"};
}  // namespace

void TextStrings::init(napi_env env) {
  napi_value array = nullptr;
  if (napi_create_array_with_length(env, kSlots, &array) != napi_ok ||
      napi_create_reference(env, array, 1, &array_) != napi_ok) {
    // A failed reference may follow a created array; null here is what makes find and made return
    // at once.
    array_ = nullptr;
  }
}

void TextStrings::clear(napi_env env) {
  if (array_ != nullptr) napi_delete_reference(env, array_);
  array_ = nullptr;
  for (Slot& slot : slots_) slot = Slot{};
}

napi_value TextStrings::find(napi_env env, std::string_view text) {
  if (array_ == nullptr || text.size() >= kMaxText) return nullptr;
  for (std::size_t i = 0; i < kSlots; ++i) {
    Slot& slot = slots_[i];
    // Sizes are compared first, so memcmp never reads past the end of the slot's text.
    if (!slot.filled || slot.text.size() != text.size() ||
        std::memcmp(slot.text.data(), text.data(), text.size()) != 0) {
      continue;
    }
    napi_value array = nullptr;
    napi_value string = nullptr;
    napi_valuetype type = napi_undefined;
    // An own element: no getter of a prototype runs.
    if (napi_get_reference_value(env, array_, &array) != napi_ok || array == nullptr ||
        napi_get_element(env, array, static_cast<std::uint32_t>(i), &string) != napi_ok ||
        napi_typeof(env, string, &type) != napi_ok || type != napi_string) {
      // An element that cannot be read back as a string empties its slot, which made then prefers
      // over any filled one.
      slot.filled = false;
      return nullptr;
    }
    slot.used = ++clock_;
    return string;
  }
  return nullptr;
}

void TextStrings::made(napi_env env, std::string_view text, napi_value string) {
  if (array_ == nullptr || text.size() >= kMaxText) return;
  // An empty slot first, else the one used longest ago.
  const auto oldest = std::ranges::min_element(slots_, [](const Slot& a, const Slot& b) {
    if (a.filled != b.filled) return !a.filled;
    return a.used < b.used;
  });
  const auto index = static_cast<std::uint32_t>(oldest - slots_.begin());
  napi_value array = nullptr;
  // Emptied before the element changes: if a later step fails, the old bytes must not be paired
  // with the new string.
  oldest->filled = false;
  // Defined, not assigned: a setter a program put on `Array.prototype` never runs.
  const napi_property_descriptor element{
      kIndexNames[index],
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      string,
      static_cast<napi_property_attributes>(napi_writable | napi_configurable),
      nullptr};
  if (napi_get_reference_value(env, array_, &array) != napi_ok || array == nullptr ||
      napi_define_properties(env, array, 1, &element) != napi_ok) {
    // Keeping is a saving only: nothing it failed at is the call's.
    bool pending = false;
    napi_value ignored = nullptr;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_get_and_clear_last_exception(env, &ignored);
    }
    return;
  }
  try {
    oldest->text.assign(text);
  } catch (...) {
    return;
  }
  oldest->filled = true;
  oldest->used = ++clock_;
}

}  // namespace tulv::napi
