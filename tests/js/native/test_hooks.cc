// The test addon: the binding as the real addon registers it, plus hooks for what JavaScript
// cannot reach yet without method bodies.
//   instanceId(fs)                      the instance id of a TulvFileSystem
//   emitLater(fs, ms)                   raises one ERROR event "late" inside the instance's span
//                                       from a detached thread after `ms` milliseconds
//   emit(fs | null, level, message, fields, onThread)
//       raises one log event inside the instance's span (or in no span for null), from the
//       JavaScript thread or from a new thread; `fields` is an array of [name, kind, value] with
//       kind "u64" (value a decimal text), "i64" (a number), "bool", "str" or "debug".
//   crash(kind)                         "segv-on-thread": an invalid write on a new thread;
//                                       "segv-during-report": the same, and a second thread's
//                                       invalid write once the first one's report has begun;
//                                       "panic": an exception leaving a noexcept function;
//                                       "overflow": unbounded recursion on the calling thread;
//                                       "overflow-on-pool": the same on a binding pool thread.
//   makeWatcher()                       a TulvFileSystemWatcher as the binding makes one
//   backgroundThreadName()              the thread name a task started through a new
//                                       instance's spawner runs under
//   faultCall.call(fs, kind)            an asynchronous method whose body throws: "fixed" a
//                                       fixed-text fault, "built" an exception with a built text
//   failCall.call(fs, bytes)            an asynchronous method whose body fails with a message
//                                       of `bytes` letters "x"
//   waitCall.call(fs)                   an asynchronous method whose body waits until
//                                       `release()` is called, then resolves with "released"
//   release(ms)                         lets the bodies of `waitCall` finish, at once or after
//                                       `ms` milliseconds from another thread
//   waitCallsStarted()                  how many `waitCall` bodies have started, in any
//                                       environment
//   recordedOpId(fs, repo)              the highest operation id whose paths the repository's
//                                       realtime watchers received
//   failWatcherHandoffs(n)              the next `n` watcher `next`/`close` calls find no memory
//                                       for their hand-off
//   holdNextWrite(fs)                   the instance's next file operation waits, before it
//                                       takes the repository's write handle, until
//                                       `releaseWrite()`; `writesHeld()` counts those that waited

#include <node_api.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "napi/addon.h"
#include "napi/background_runtime.h"
#include "napi/binding_runtime.h"
#include "napi/classes.h"
#include "napi/crash_report.h"
#include "napi/js_value.h"
#include "napi/method_frame.h"
#include "napi/results.h"
#include "napi/tulv_file_system.h"
#include "napi/watcher_class.h"
#include "path/tulv_fs.h"
#include "sync/realtime_registry.h"
#include "util/log.h"

namespace {

using tulv::napi::JsError;
using tulv::napi::throw_js_error;
namespace log = tulv::log;

[[gnu::constructor]] void load_module() { tulv::napi::on_module_load(); }

struct OwnedField {
  std::string name;
  std::string kind;
  std::string text;
  double number = 0;
  bool flag = false;
};

void emit_fields(log::Level level, const std::string& message,
                 const std::vector<OwnedField>& owned) {
  std::vector<log::Field> fields;
  for (const auto& f : owned) {
    if (f.kind == "u64") {
      std::uint64_t v = 0;
      std::from_chars(f.text.data(), f.text.data() + f.text.size(), v);
      fields.emplace_back(f.name, v);
    } else if (f.kind == "i64") {
      fields.emplace_back(f.name, static_cast<std::int64_t>(f.number));
    } else if (f.kind == "bool") {
      fields.emplace_back(f.name, f.flag);
    } else if (f.kind == "debug") {
      fields.emplace_back(f.name, log::debug(f.text));
    } else {
      fields.emplace_back(f.name, f.text);
    }
  }
  // `emit` takes an initializer list; raise through the dispatcher with the built vector.
  switch (fields.size()) {
    case 0:
      log::emit(level, "tulvfs_napi::test", message, {});
      break;
    case 1:
      log::emit(level, "tulvfs_napi::test", message, {fields[0]});
      break;
    case 2:
      log::emit(level, "tulvfs_napi::test", message, {fields[0], fields[1]});
      break;
    case 3:
      log::emit(level, "tulvfs_napi::test", message, {fields[0], fields[1], fields[2]});
      break;
    default:
      log::emit(level, "tulvfs_napi::test", message, {fields[0], fields[1], fields[2], fields[3]});
      break;
  }
}

napi_value instance_id(napi_env env, napi_callback_info info) {
  std::size_t argc = 1;
  napi_value argv[1];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  auto native = tulv::napi::unwrap_file_system(env, argv[0]);
  if (!native) {
    throw_js_error(env, native.error());
    return nullptr;
  }
  napi_value out = nullptr;
  napi_create_double(env, static_cast<double>((*native)->instance_id()), &out);
  return out;
}

napi_value emit(napi_env env, napi_callback_info info) {
  std::size_t argc = 5;
  napi_value argv[5];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  std::optional<log::Span> span;
  napi_valuetype t;
  napi_typeof(env, argv[0], &t);
  if (t != napi_null) {
    auto native = tulv::napi::unwrap_file_system(env, argv[0]);
    if (!native) {
      throw_js_error(env, native.error());
      return nullptr;
    }
    span = (*native)->span();
  }
  auto level_name = tulv::napi::to_string(env, argv[1]).value_or("INFO");
  log::Level level = log::Level::Info;
  for (auto l : {log::Level::Trace, log::Level::Debug, log::Level::Info, log::Level::Warn,
                 log::Level::Error}) {
    if (level_name == log::level_name(l)) level = l;
  }
  std::string message = tulv::napi::to_string(env, argv[2]).value_or("");
  std::vector<OwnedField> fields;
  std::uint32_t n = 0;
  napi_get_array_length(env, argv[3], &n);
  for (std::uint32_t i = 0; i < n; ++i) {
    napi_value entry, name, kind, value;
    napi_get_element(env, argv[3], i, &entry);
    napi_get_element(env, entry, 0, &name);
    napi_get_element(env, entry, 1, &kind);
    napi_get_element(env, entry, 2, &value);
    OwnedField f;
    f.name = tulv::napi::to_string(env, name).value_or("");
    f.kind = tulv::napi::to_string(env, kind).value_or("");
    if (f.kind == "i64") {
      f.number = tulv::napi::to_double(env, value).value_or(0);
    } else if (f.kind == "bool") {
      f.flag = tulv::napi::to_bool(env, value).value_or(false);
    } else {
      f.text = tulv::napi::to_string(env, value).value_or("");
    }
    fields.push_back(std::move(f));
  }
  bool on_thread = false;
  napi_get_value_bool(env, argv[4], &on_thread);
  auto run = [span, level, message, fields] {
    if (span) {
      auto entered = span->enter();
      // A span of the operation inside the instance span, as method bodies have.
      auto op = log::Span::create(log::Level::Debug, "TestHooks::emit", "tulvfs_napi::test");
      auto in_op = op.enter();
      emit_fields(level, message, fields);
    } else {
      emit_fields(level, message, fields);
    }
  };
  if (on_thread) {
    std::thread(run).join();
  } else {
    run();
  }
  return nullptr;
}

[[gnu::noinline]] void write_through_null_on_thread() {
  volatile int* p = nullptr;
  *p = 1;
}

[[gnu::noinline]] void throw_runtime_error() { throw std::runtime_error("the test hook panicked"); }

// Unwinding stops at the noexcept boundary and ends in std::terminate.
[[gnu::noinline]] void throw_through_noexcept() noexcept { throw_runtime_error(); }

// Deep enough to overflow any thread's stack; the bound only quiets the compiler.
[[gnu::noinline]] int recurse(int depth, const volatile int* limit) {
  volatile char pad[256];
  pad[0] = static_cast<char>(depth);
  if (depth > *limit) return 0;
  return recurse(depth + 1, limit) + pad[0];
}

napi_value make_watcher(napi_env env, napi_callback_info /*info*/) {
  auto w = tulv::napi::new_watcher_object(env);
  if (!w) {
    throw_js_error(env, w.error());
    return nullptr;
  }
  return *w;
}

napi_value emit_later(napi_env env, napi_callback_info info) {
  std::size_t argc = 2;
  napi_value argv[2];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  auto native = tulv::napi::unwrap_file_system(env, argv[0]);
  if (!native) {
    throw_js_error(env, native.error());
    return nullptr;
  }
  auto ms = static_cast<int>(tulv::napi::to_double(env, argv[1]).value_or(0));
  std::thread([span = (*native)->span(), ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (!span) return;
    auto entered = span->enter();
    TULV_ERROR("tulvfs_napi::test", "late");
  }).detach();
  return nullptr;
}

napi_value background_thread_name(napi_env env, napi_callback_info /*info*/) {
  auto options = tulv::napi::background_runtime_options();
  if (!options) {
    throw_js_error(env, options.error());
    return nullptr;
  }
  std::promise<std::string> name;
  auto got = name.get_future();
  auto started = options->task_spawner([&name] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name.set_value(buf);
  });
  if (!started) {
    throw_js_error(env, JsError::generic(started.error().to_string()));
    return nullptr;
  }
  return tulv::napi::make_string(env, got.get());
}

sem_t g_report_started;

// The second fault lands while the first one is being reported.
void fault_twice_during_report() {
  sem_init(&g_report_started, 0, 0);
  tulv::napi::set_crash_report_started_hook([] { sem_post(&g_report_started); });
  std::thread second([] {
    while (sem_wait(&g_report_started) != 0) {
    }
    // Called through a pointer the compiler cannot see through: a direct call of a function
    // that only writes through null may be dropped as unreachable.
    void (*volatile fault)() = write_through_null_on_thread;
    fault();
  });
  std::thread(write_through_null_on_thread).join();
  second.join();
}

napi_value crash(napi_env env, napi_callback_info info) {
  std::size_t argc = 1;
  napi_value argv[1];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  auto kind = tulv::napi::to_string(env, argv[0]).value_or("");
  if (kind == "segv-on-thread") std::thread(write_through_null_on_thread).join();
  if (kind == "segv-during-report") fault_twice_during_report();
  if (kind == "panic") throw_through_noexcept();
  static const volatile int kLimit = 1 << 30;
  if (kind == "overflow") recurse(0, &kLimit);
  if (kind == "overflow-on-pool") {
    (void)tulv::napi::binding_pool()->submit([] { return recurse(0, &kLimit); }).get();
  }
  return nullptr;
}

// An asynchronous method of one argument, converted on the JavaScript thread by `convert`,
// whose body is `body(value)`.
template <class Convert, class Body>
napi_value one_argument_call(napi_env env, napi_callback_info info, Convert convert, Body body) {
  using tulv::napi::MethodBody;
  using tulv::napi::Nothing;
  return tulv::napi::run_method<Nothing, tulv::napi::TulvFileSystemNative>(
      env, info, 1, tulv::napi::kFileSystemTag, "TulvFileSystem",
      [&](napi_env env, const napi_value* argv,
          tulv::napi::TulvFileSystemNative&) -> std::expected<MethodBody<Nothing>, JsError> {
        auto value = convert(env, argv[0]);
        if (!value) return std::unexpected(value.error());
        return MethodBody<Nothing>(
            [body, value = *value]() -> std::expected<Nothing, JsError> { return body(value); });
      });
}

napi_value fault_call(napi_env env, napi_callback_info info) {
  return one_argument_call(
      env, info, tulv::napi::to_string,
      [](const std::string& kind) -> std::expected<tulv::napi::Nothing, JsError> {
        if (kind == "fixed") throw tulv::napi::FixedTextFault("the test body broke");
        throw std::runtime_error("a text built at run time: " + kind);
      });
}

napi_value fail_call(napi_env env, napi_callback_info info) {
  return one_argument_call(
      env, info, tulv::napi::to_double,
      [](double bytes) -> std::expected<tulv::napi::Nothing, JsError> {
        return std::unexpected(JsError::generic(std::string(static_cast<std::size_t>(bytes), 'x')));
      });
}

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;  // guarded by mu
};
Gate& gate() {
  static auto* g = new Gate();
  return *g;
}
// How many `waitCall` bodies have started, in any environment.
std::atomic<int> g_wait_calls_started{0};

napi_value wait_call(napi_env env, napi_callback_info info) {
  using tulv::napi::MethodBody;
  return tulv::napi::run_method<std::string, tulv::napi::TulvFileSystemNative>(
      env, info, 0, tulv::napi::kFileSystemTag, "TulvFileSystem",
      [](napi_env, const napi_value*,
         tulv::napi::TulvFileSystemNative&) -> std::expected<MethodBody<std::string>, JsError> {
        return MethodBody<std::string>([]() -> std::expected<std::string, JsError> {
          g_wait_calls_started.fetch_add(1);
          std::unique_lock lock(gate().mu);
          gate().cv.wait(lock, [] { return gate().open; });
          return std::string("released");
        });
      });
}

void open_gate() {
  {
    std::lock_guard lock(gate().mu);
    gate().open = true;
  }
  gate().cv.notify_all();
}

napi_value release(napi_env env, napi_callback_info info) {
  std::size_t argc = 1;
  napi_value argv[1];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  auto ms = static_cast<int>(tulv::napi::to_double(env, argv[0]).value_or(0));
  if (ms <= 0) {
    open_gate();
  } else {
    std::thread([ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      open_gate();
    }).detach();
  }
  return nullptr;
}

// Opens the gate and returns only once every worker of the binding pool is idle again: the bodies
// it let go have all handed their results over, and none is settled yet, since that needs this
// thread.
napi_value release_and_drain(napi_env /*env*/, napi_callback_info /*info*/) {
  open_gate();
  const auto pool = tulv::napi::binding_pool();
  while (pool) {
    const auto stats = pool->stats();
    if (stats.idle == stats.threads && stats.queued == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return nullptr;
}

napi_value wait_calls_started(napi_env env, napi_callback_info /*info*/) {
  napi_value out = nullptr;
  napi_create_int32(env, g_wait_calls_started.load(), &out);
  return out;
}

napi_value recorded_op_id(napi_env env, napi_callback_info info) {
  std::size_t argc = 2;
  napi_value argv[2];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  auto native = tulv::napi::unwrap_file_system(env, argv[0]);
  auto repo = tulv::napi::to_string(env, argv[1]);
  if (!native || !repo) {
    throw_js_error(env, JsError::invalid_arg("recordedOpId(fs, repo)"));
    return nullptr;
  }
  const auto& ll = (*native)->fs()->ll();
  auto registry =
      ll ? std::dynamic_pointer_cast<tulv::sync::RealtimeRegistry>(ll->realtime_watchers())
         : nullptr;
  auto entry = registry ? registry->entry((*native)->org(), *repo) : std::nullopt;
  napi_value out = nullptr;
  napi_create_double(env, entry ? static_cast<double>(entry->received_op_id) : 0, &out);
  return out;
}

std::atomic<int> g_handoffs_to_fail{0};

napi_value fail_watcher_handoffs(napi_env env, napi_callback_info info) {
  std::size_t argc = 1;
  napi_value argv[1];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  g_handoffs_to_fail.store(static_cast<int>(tulv::napi::to_double(env, argv[0]).value_or(0)));
  tulv::napi::set_before_watcher_handoff_hook([] {
    int left = g_handoffs_to_fail.load();
    while (left > 0 && !g_handoffs_to_fail.compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0) throw std::bad_alloc();
  });
  return nullptr;
}

// One write held at a time; a later hold waits for the next write again.
struct WriteHold {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false;  // guarded by mu: the next write waits
  bool open = false;   // guarded by mu: the held write may go on
  int held = 0;        // guarded by mu
};
WriteHold& write_hold() {
  static auto* h = new WriteHold();
  return *h;
}

napi_value hold_next_write(napi_env env, napi_callback_info info) {
  std::size_t argc = 1;
  napi_value argv[1];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  auto native = tulv::napi::unwrap_file_system(env, argv[0]);
  if (!native) {
    throw_js_error(env, JsError::invalid_arg("holdNextWrite(fs)"));
    return nullptr;
  }
  {
    std::lock_guard lock(write_hold().mu);
    write_hold().armed = true;
    write_hold().open = false;
  }
  (*native)->fs()->ll()->set_before_write_handle_hook([](std::string_view) {
    std::unique_lock lock(write_hold().mu);
    if (!write_hold().armed) return;
    write_hold().armed = false;
    ++write_hold().held;
    write_hold().cv.wait(lock, [] { return write_hold().open; });
  });
  return nullptr;
}

napi_value release_write(napi_env /*env*/, napi_callback_info /*info*/) {
  {
    std::lock_guard lock(write_hold().mu);
    write_hold().open = true;
  }
  write_hold().cv.notify_all();
  return nullptr;
}

napi_value writes_held(napi_env env, napi_callback_info /*info*/) {
  int held = 0;
  {
    std::lock_guard lock(write_hold().mu);
    held = write_hold().held;
  }
  napi_value out = nullptr;
  napi_create_int32(env, held, &out);
  return out;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(
    napi_env env, napi_value exports) {
  napi_value out = tulv::napi::init_module(env, exports);
  if (out == nullptr) return nullptr;
  napi_property_descriptor hooks[] = {
      {"instanceId", nullptr, instance_id, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"emit", nullptr, emit, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"crash", nullptr, crash, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"makeWatcher", nullptr, make_watcher, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"backgroundThreadName", nullptr, background_thread_name, nullptr, nullptr, nullptr,
       napi_default, nullptr},
      {"emitLater", nullptr, emit_later, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"faultCall", nullptr, fault_call, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"failCall", nullptr, fail_call, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"waitCall", nullptr, wait_call, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"release", nullptr, release, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"releaseAndDrain", nullptr, release_and_drain, nullptr, nullptr, nullptr, napi_default,
       nullptr},
      {"recordedOpId", nullptr, recorded_op_id, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"waitCallsStarted", nullptr, wait_calls_started, nullptr, nullptr, nullptr, napi_default,
       nullptr},
      {"failWatcherHandoffs", nullptr, fail_watcher_handoffs, nullptr, nullptr, nullptr,
       napi_default, nullptr},
      {"holdNextWrite", nullptr, hold_next_write, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"releaseWrite", nullptr, release_write, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"writesHeld", nullptr, writes_held, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  napi_define_properties(env, out, sizeof hooks / sizeof hooks[0], hooks);
  return out;
}

extern "C" __attribute__((visibility("default"))) int32_t node_api_module_get_api_version_v1() {
  return NAPI_VERSION;
}
