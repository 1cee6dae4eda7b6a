/*
 * Keeps JavaScript arrays behind strong references and answers a repeated listing by passing the
 * kept array through a small script function that returns a new one. `init` comes first: while
 * `copier_` is null, `copy_of` finds nothing and `made` returns at once. The first `made` for a
 * text records only its hash in `seen_`; a later one stores a copy in `kept_`, which `copy_of`
 * then matches by the full text. `bytes_` stays the sum of the `joined` sizes in `kept_`, and
 * `clock_` orders the entries by last use.
 */
#include "napi/name_arrays.h"

#include <algorithm>
#include <functional>

namespace tulv::napi {

namespace {

// A rest parameter is an array the engine makes from the arguments in one copy, several times
// faster than `Array.of`, which defines the elements one by one; like it, it runs no setter.
constexpr const char* kCopierSource =
    "(function () {\n"
    "  'use strict';\n"
    "  const apply = Reflect.apply;\n"
    "  const copy = function (...names) { return names; };\n"
    "  return function (list) { return apply(copy, undefined, list); };\n"
    "})()";

}  // namespace

void NameArrays::init(napi_env env) {
  napi_value text = nullptr;
  napi_value fn = nullptr;
  napi_valuetype type = napi_undefined;
  if (napi_create_string_utf8(env, kCopierSource, NAPI_AUTO_LENGTH, &text) != napi_ok ||
      napi_run_script(env, text, &fn) != napi_ok || napi_typeof(env, fn, &type) != napi_ok ||
      type != napi_function || napi_create_reference(env, fn, 1, &copier_) != napi_ok) {
    // A script that throws leaves its exception pending, which would upset later Node-API calls,
    // so it is cleared and only the cache is lost.
    copier_ = nullptr;
    bool pending = false;
    napi_value ignored = nullptr;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_get_and_clear_last_exception(env, &ignored);
    }
  }
}

void NameArrays::clear(napi_env env) {
  for (Kept& k : kept_) napi_delete_reference(env, k.array);
  kept_.clear();
  bytes_ = 0;
  if (copier_ != nullptr) napi_delete_reference(env, copier_);
  copier_ = nullptr;
}

napi_value NameArrays::copy(napi_env env, napi_value array) const {
  napi_value fn = nullptr;
  napi_value undefined = nullptr;
  napi_value out = nullptr;
  if (napi_get_reference_value(env, copier_, &fn) != napi_ok || fn == nullptr ||
      napi_get_undefined(env, &undefined) != napi_ok ||
      napi_call_function(env, undefined, fn, 1, &array, &out) != napi_ok) {
    bool pending = false;
    napi_value ignored = nullptr;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_get_and_clear_last_exception(env, &ignored);
    }
    // Null with no exception pending lets the caller go on as if nothing were kept.
    return nullptr;
  }
  return out;
}

void NameArrays::drop(napi_env env, std::size_t index) {
  napi_delete_reference(env, kept_[index].array);
  // Subtracted before the last entry is moved over this one and replaces its `joined`. The move
  // changes the order, which carries no meaning: age is in `used`.
  bytes_ -= kept_[index].joined.size();
  kept_[index] = std::move(kept_.back());
  kept_.pop_back();
}

napi_value NameArrays::copy_of(napi_env env, std::string_view joined) {
  if (copier_ == nullptr) return nullptr;
  for (std::size_t i = 0; i < kept_.size(); ++i) {
    if (kept_[i].joined != joined) continue;
    napi_value array = nullptr;
    if (napi_get_reference_value(env, kept_[i].array, &array) != napi_ok || array == nullptr) {
      drop(env, i);
      return nullptr;
    }
    kept_[i].used = ++clock_;
    return copy(env, array);
  }
  return nullptr;
}

void NameArrays::made(napi_env env, std::string_view joined, napi_value array) {
  if (copier_ == nullptr || joined.size() > kMaxJoined) return;
  // Two texts with one hash only get the second kept a reading early; `copy_of` compares whole
  // texts, so it cannot return the wrong listing.
  const std::size_t hash = std::hash<std::string_view>{}(joined);
  if (std::ranges::find(seen_, hash) == seen_.end()) {
    if (seen_.size() < kMaxSeen) {
      seen_.push_back(hash);
    } else {
      seen_[seen_next_] = hash;
      seen_next_ = (seen_next_ + 1) % kMaxSeen;
    }
    return;
  }
  // The caller's array may be changed by the caller: the copy is what is kept.
  napi_value kept = copy(env, array);
  napi_ref ref = nullptr;
  if (kept == nullptr || napi_create_reference(env, kept, 1, &ref) != napi_ok) return;
  // The new reference already exists here, so a failed copy evicts nothing. The loop ends with
  // room to spare because one text is at most 64 KiB against a total of 1 MiB.
  while (!kept_.empty() && (kept_.size() >= kMaxKept || bytes_ + joined.size() > kMaxBytes)) {
    auto oldest = std::ranges::min_element(kept_, {}, &Kept::used);
    drop(env, static_cast<std::size_t>(oldest - kept_.begin()));
  }
  kept_.push_back(Kept{std::string(joined), ref, ++clock_});
  bytes_ += joined.size();
}

}  // namespace tulv::napi
