#pragma once

// A listing's names joined by '/', which no name from a listing holds: one text that the
// JavaScript thread makes into one string and cuts with the engine's own `split`, instead of a
// string made per name. Plain C++, any thread.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace tulv::napi {

// How many '/' `text` holds, eight bytes at a time.
std::size_t count_slashes(std::string_view text);

// The names of `list`, each taken by `name_of`, joined by '/'; none when the list is empty or a
// name holds '/' (the text could not be cut back into the same names). A listing made into a
// result goes straight to its joined text, without a list of names in between.
template <class List, class NameOf>
std::optional<std::string> joined_names(const List& list, NameOf&& name_of) {
  if (list.empty()) return std::nullopt;
  std::size_t length = list.size() - 1;
  for (const auto& item : list) length += std::string_view(name_of(item)).size();
  // Sized first, then written in place (this library's `resize_and_overwrite` can leave a string
  // that grew from its inline buffer longer than asked).
  std::string joined(length, '\0');
  char* at = joined.data();
  bool first = true;
  for (const auto& item : list) {
    if (!first) *at++ = '/';
    first = false;
    const std::string_view name = name_of(item);
    if (!name.empty()) std::memcpy(at, name.data(), name.size());
    at += name.size();
  }
  // Counted once over the whole text, not name by name: a name holding '/' adds one.
  if (count_slashes(joined) != list.size() - 1) return std::nullopt;
  return joined;
}

// An entry's kind as `DirEntries::kinds` writes it, one digit: 0 file, 1 directory, 2 symbolic
// link; a kind the maker does not know is 3, which reads as none of the three.
inline char kind_digit(std::uint8_t kind) {
  return kind <= 2 ? static_cast<char>('0' + kind) : '3';
}

}  // namespace tulv::napi
