#pragma once

// The frame of a `TulvFileSystem` method whose body works on the instance: the argument kinds in
// order, the handles a body borrows from the instance, and entering the instance span. Each
// method is `instance_method<R, Kinds...>(env, info, body)`; the body gets the `Instance` and the
// converted arguments on a pool thread.
//
// JavaScript thread for the conversions; the body and `in_span` on pool threads.

#include <node_api.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "napi/arguments.h"
#include "napi/classes.h"
#include "napi/method_frame.h"
#include "napi/tulv_file_system.h"
#include "path/path_error.h"
#include "path/tulv_fs.h"
#include "util/log.h"

namespace tulv::napi {

// What a body borrows: copies of the instance's handles, so the body never reads the native
// object after its call has settled.
struct Instance {
  std::shared_ptr<path::TulvFs> fs;
  std::optional<log::Span> span;
  std::string org;
};

// Runs `work` inside the instance span when the instance has one, so that the events of the
// operations it calls reach the instance's log callback.
template <class F>
auto in_span(const Instance& instance, F&& work) {
  std::optional<log::SpanEnter> entered;
  if (instance.span) entered.emplace(instance.span->enter());
  return std::forward<F>(work)();
}

inline JsError path_error(path::PathError error) {
  path::JsError e = path::to_js_error(std::move(error));
  return JsError{std::move(e.code), std::move(e.message)};
}

template <class T>
using Converted = std::expected<T, JsError>;

// The argument kinds, by the native value each gives.
struct StrArg {
  using type = std::string;
  static Converted<type> convert(napi_env env, napi_value v, std::string_view what) {
    return string_arg(env, v, what);
  }
};
struct OptStrArg {
  using type = std::optional<std::string>;
  static Converted<type> convert(napi_env env, napi_value v, std::string_view what) {
    return optional_string_arg(env, v, what);
  }
};
struct OptNumArg {
  using type = std::optional<double>;
  static Converted<type> convert(napi_env env, napi_value v, std::string_view what) {
    return optional_number_arg(env, v, what);
  }
};

// The arguments in order; the first refused one ends the conversion, the later ones unread.
template <class... Kinds, std::size_t... I>
Converted<std::tuple<typename Kinds::type...>> convert_kinds(napi_env env, const napi_value* argv,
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

template <class R, class... Kinds>
using InstanceBody = std::expected<R, JsError> (*)(const Instance&, typename Kinds::type...);

template <class R, class... Kinds>
napi_value instance_method(napi_env env, napi_callback_info info, InstanceBody<R, Kinds...> body) {
  return run_method<R, TulvFileSystemNative>(
      env, info, sizeof...(Kinds), kFileSystemTag, "TulvFileSystem",
      [body](napi_env env, const napi_value* argv,
             TulvFileSystemNative& native) -> Converted<MethodBody<R>> {
        auto args = convert_kinds<Kinds...>(env, argv, std::index_sequence_for<Kinds...>());
        if (!args) return std::unexpected(std::move(args.error()));
        return MethodBody<R>([body, in = Instance{native.fs(), native.span(), native.org()},
                              args = std::move(*args)]() mutable {
          return std::apply([&](auto&&... a) { return body(in, std::move(a)...); },
                            std::move(args));
        });
      });
}

}  // namespace tulv::napi
