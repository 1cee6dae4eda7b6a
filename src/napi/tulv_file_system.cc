/*
 * Builds the native half of a file system object and ties its life to the JavaScript object that
 * wraps it. Construction reads the configuration, registers an optional log callback under a fresh
 * instance id, builds the core, then wraps and tags the result; a step that reports failure throws
 * a JavaScript exception and returns null. A scope guard undoes the log registration until the
 * native object takes over, and from then on that object's destructor does.
 */
#include "napi/tulv_file_system.h"

#include <atomic>
#include <utility>

#include "napi/background_runtime.h"
#include "napi/classes.h"
#include "napi/config.h"
#include "napi/core_construction.h"
#include "napi/js_value.h"
#include "napi/telemetry.h"
#include "util/thread_pool.h"

namespace tulv::napi {

namespace {

std::atomic<std::uint64_t> g_next_instance_id{1};

// Undoes the log registration of a construction that fails after it: the registry entry goes
// (releasing the callback's function) and the span closes. The instance id stays taken.
class RegistrationUndo {
 public:
  // Keeps a reference to the caller's span, so the guard must be declared after the span and be
  // destroyed before it.
  RegistrationUndo(std::uint64_t id, std::optional<log::Span>& span) : id_(id), span_(span) {}
  ~RegistrationUndo() {
    if (armed_) {
      unregister_log_callback(id_);
      span_.reset();
    }
  }
  void disarm() { armed_ = false; }

 private:
  std::uint64_t id_;
  std::optional<log::Span>& span_;
  bool armed_ = true;
};

void finalize_file_system(napi_env /*env*/, void* data, void* /*hint*/) {
  delete static_cast<TulvFileSystemNative*>(data);
}

}  // namespace

TulvFileSystemNative::TulvFileSystemNative(std::optional<log::Span> span, std::uint64_t instance_id,
                                           std::string org, std::shared_ptr<path::TulvFs> fs)
    : span_(std::move(span)), instance_id_(instance_id), org_(std::move(org)), fs_(std::move(fs)) {}

TulvFileSystemNative::~TulvFileSystemNative() {
  // The path layer's teardown (the inode table, the caches' and buffers' release) can take a
  // long time after many writes: it runs on the background runtime, never on the JavaScript
  // thread that runs this finaliser.
  if (auto pool = built_background_runtime(); pool && fs_) {
    // The task and this frame share one boxed handle, so whichever resets it drops this object's
    // share. If the pool refuses the task or spawn throws, the share is dropped here instead. The
    // teardown itself runs only when no other holder remains.
    auto last = std::make_shared<std::shared_ptr<path::TulvFs>>(std::move(fs_));
    try {
      if (!pool->spawn([last] { last->reset(); }, log::TaskSpan::None)) last->reset();
    } catch (...) {
      last->reset();
    }
  }
  // Drops the share on this thread when there was no pool; after the move above the pointer is
  // already null.
  fs_.reset();
  give_back_memory_soon();
  org_.clear();
  org_.shrink_to_fit();
  // The span doubles as the sign that a callback was registered under this id.
  if (span_) unregister_log_callback(instance_id_);
  span_.reset();
}

std::uint64_t take_instance_id() { return g_next_instance_id.fetch_add(1); }

napi_value file_system_constructor(napi_env env, napi_callback_info info) {
  std::size_t argc = 2;
  napi_value argv[2] = {nullptr, nullptr};
  napi_value self = nullptr;
  // Node-API fills the missing entries of argv with undefined, so a call without a callback is
  // seen below as having none.
  if (napi_status s = napi_get_cb_info(env, info, &argc, argv, &self, nullptr); s != napi_ok) {
    throw_js_error(env, JsError::of(s, "Failed to read the constructor's arguments"));
    return nullptr;
  }
  napi_value new_target = nullptr;
  if (napi_get_new_target(env, info, &new_target) != napi_ok || new_target == nullptr) {
    throw_js_error(env, JsError::invalid_arg("Class constructor TulvFileSystem needs `new`"));
    return nullptr;
  }

  auto config = read_config(env, argv[0]);
  if (!config) {
    throw_js_error(env, config.error());
    return nullptr;
  }

  auto callback_kind = type_of(env, argv[1]);
  if (!callback_kind) {
    throw_js_error(env, callback_kind.error());
    return nullptr;
  }
  const bool has_callback = *callback_kind != napi_undefined && *callback_kind != napi_null;

  install_log_dispatcher();
  const std::uint64_t id = take_instance_id();

  std::optional<log::Span> span;
  if (has_callback) {
    span = make_instance_span(id);
    const auto level =
        instance_level(config->telemetry ? config->telemetry->log_level : std::nullopt);
    auto callback = LogCallback::create(env, argv[1]);
    if (!callback) {
      // The guard does not exist yet at this point, so the span is closed by hand.
      span.reset();
      throw_js_error(env, callback.error());
      return nullptr;
    }
    LogCallbackRegistry::insert(id, LogCallbackEntry{level, std::move(*callback)});
  }
  RegistrationUndo undo(id, span);

  auto options = core_options(*config);
  if (!options) {
    throw_js_error(env, options.error());
    return nullptr;
  }
  auto runtime = background_runtime_options();
  if (!runtime) {
    throw_js_error(env, runtime.error());
    return nullptr;
  }
  auto fs = construct_core(std::move(*options), std::move(*runtime));
  if (!fs) {
    throw_js_error(env, fs.error());
    return nullptr;
  }

  // The span is copied, not moved, because the guard still refers to the local one.
  auto* native = new TulvFileSystemNative(span, id, config->org, std::move(*fs));
  napi_status s = napi_wrap(env, self, native, finalize_file_system, nullptr, nullptr);
  if (s == napi_ok) s = napi_type_tag_object(env, self, &kFileSystemTag);
  if (s != napi_ok) {
    void* ignored = nullptr;
    // Takes the pointer back when the wrap succeeded but the tag failed; otherwise the finaliser
    // would delete the object a second time.
    napi_remove_wrap(env, self, &ignored);
    // The native object was never handed over: its drop is the undo.
    undo.disarm();
    span.reset();
    delete native;
    throw_js_error(env, JsError::of(s, "Failed to initialize class `constructor`"));
    return nullptr;
  }
  undo.disarm();
  return self;
}

std::expected<TulvFileSystemNative*, JsError> unwrap_file_system(napi_env env, napi_value value) {
  // The cast below relies on this tag being put only on objects that wrap a TulvFileSystemNative.
  auto native = unwrap_tagged(env, value, kFileSystemTag, "TulvFileSystem");
  if (!native) return std::unexpected(native.error());
  return static_cast<TulvFileSystemNative*>(*native);
}

}  // namespace tulv::napi
