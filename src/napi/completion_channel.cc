#include "napi/completion_channel.h"

#include <uv.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>

#include "napi/binding_runtime.h"
#include "napi/classes.h"

namespace tulv::napi {

namespace {

// What answers found on the JavaScript thread may take of one turn of the event loop. An awaited
// chain answered at once holds the loop for as long as it is allowed to, and whatever else waits
// for the loop (timers, watcher events, pool results) waits that long: with a time budget every
// gap of the loop is the whole budget, where node:fs's own chain turns the loop at each call.
// So a turn answers one call at once, and its end settles a few of the answers kept for it, each
// resuming a caller whose next call waits for the next turn: an awaited chain turns the loop at
// each call, as node:fs's does, for the cost of a loop turn (a few microseconds) a call. Calls in
// flight together settle a few a turn, which spreads that cost over them; the time bound keeps a
// turn's end short when each settlement converts a large result.
constexpr std::size_t kAnswersAtOncePerTurn = 1;
constexpr std::size_t kSettledPerTurnEnd = 8;
constexpr std::chrono::microseconds kTurnEndBudget{100};
// What one wake of the thread-safe function, or one turn's end, may settle of the pool's results.
// Results finished together arrive in one wake, and 32 listings made into arrays in a row held
// the loop for as long as all of them took: past either bound the rest settles at the ends of
// the next turns, in order, so the loop turns between the shares.
constexpr std::size_t kSettledPerWake = 32;
constexpr std::chrono::microseconds kWakeBudget{200};

}  // namespace

void Completion::finish() noexcept {
  // Once pushed, this completion may be settled and freed by the JavaScript thread, and with it
  // its share of the channel, while the push still wakes that thread.
  std::shared_ptr<CompletionChannel> channel = channel_;
  channel->push(this);
}

std::expected<std::shared_ptr<CompletionChannel>, JsError> CompletionChannel::of(napi_env env) {
  void* data = nullptr;
  if (napi_status s = napi_get_instance_data(env, &data); s != napi_ok || data == nullptr) {
    return std::unexpected(JsError::generic("the module is not registered in this environment"));
  }
  auto* env_data = static_cast<EnvData*>(data);
  if (env_data->completions) return env_data->completions;

  auto pool = binding_lane(env);
  if (!pool) return std::unexpected(JsError::generic("the binding task runtime is not running"));
  std::shared_ptr<CompletionChannel> channel(new CompletionChannel());
  channel->pool_ = std::move(pool);
  napi_value resource_name = nullptr;
  if (napi_status s =
          napi_create_string_utf8(env, "napi_resolve_deferred", NAPI_AUTO_LENGTH, &resource_name);
      s != napi_ok) {
    return std::unexpected(JsError::of(s, "Failed to create the promise's resource name"));
  }
  // The function's share of the channel, freed by its finaliser.
  auto share = std::make_unique<std::shared_ptr<CompletionChannel>>(channel);
  if (napi_status s =
          napi_create_threadsafe_function(env, nullptr, nullptr, resource_name, 0, 1, share.get(),
                                          finalise, channel.get(), dispatch, &channel->tsfn_);
      s != napi_ok) {
    return std::unexpected(
        JsError::of(s, "Failed to create the thread-safe function of the promise"));
  }
  share.release();
  // Nothing is pending yet: an environment with no call in flight may end.
  napi_unref_threadsafe_function(env, channel->tsfn_);
  env_data->completions = channel;
  return channel;
}

CompletionChannel::~CompletionChannel() {
  drop_queued();
  drop_kept();
}

void CompletionChannel::drop_kept() noexcept {
  // Answers and results kept for a turn's end that never came, the environment having gone
  // first. Each holds a share of the channel, so this runs at the clean-up, not only here.
  std::vector<Completion*> later = std::move(later_);
  std::vector<Completion*> backlog = std::move(backlog_);
  later_.clear();
  backlog_.clear();
  for (Completion* c : later) delete c;
  for (std::size_t i = backlog_next_; i < backlog.size(); ++i) delete backlog[i];
  backlog_next_ = 0;
}

void CompletionChannel::start(napi_env env, Completion& c) {
  c.channel_ = shared_from_this();
  c.order_ = ++started_;
  if (pending_++ == 0) napi_ref_threadsafe_function(env, tsfn_);
}

void CompletionChannel::unstart(napi_env env) {
  if (pending_ > 0 && --pending_ == 0) napi_unref_threadsafe_function(env, tsfn_);
}

bool CompletionChannel::answer_at_once_allowed(napi_env env) noexcept {
  if (!turn_open_) {
    if (!schedule_end_of_turn(env)) return false;
    turn_open_ = true;
    // The calls that a turn's end settles make their next calls from its microtasks, still inside
    // the same callback: its settlements were that callback's answers, or each settled caller
    // would answer its next call at once too, and the loop would wait for both.
    answered_ = ending_turn_ ? ending_settled_ : 0;
  }
  if (answered_ >= kAnswersAtOncePerTurn) return false;
  ++answered_;
  return true;
}

bool CompletionChannel::defer(napi_env env, Completion& c) noexcept {
  if (!schedule_end_of_turn(env)) return false;
  try {
    later_.push_back(&c);
  } catch (...) {
    return false;
  }
  return true;
}

// The check handle runs the turn's end; the idle handle, active only while an end is scheduled,
// keeps the loop from waiting in its poll phase meanwhile (as a pending `setImmediate` does).
// Neither is referenced: the pending calls keep the loop alive through the thread-safe function.
// Freed by the second handle's close callback, after the environment's clean-up closed both.
struct CompletionChannel::TurnEnd {
  uv_check_t check{};
  uv_idle_t idle{};
  CompletionChannel* channel = nullptr;  // until the clean-up; the environment's data holds it
  napi_env env = nullptr;
  napi_ref resource = nullptr;  // the object the turn's end runs for, as async hooks see it
  napi_async_context context = nullptr;
  int open_handles = 0;

  static void on_check(uv_check_t* handle) {
    auto* self = static_cast<TurnEnd*>(handle->data);
    // The handles stay started from turn to turn while calls keep coming, which spares an awaited
    // chain their start and stop at every call; the first turn's end that finds nothing to do
    // stops them, after which the loop may wait in its poll phase again.
    if (self->channel == nullptr || !self->channel->end_scheduled_) {
      uv_check_stop(&self->check);
      uv_idle_stop(&self->idle);
      return;
    }
    // Inside a callback scope, as Node runs its own callbacks: closing it runs the microtasks
    // and the next-tick queue the settlements left, before the loop goes on.
    napi_env env = self->env;
    napi_handle_scope handles = nullptr;
    if (napi_open_handle_scope(env, &handles) != napi_ok) return;
    napi_value resource = nullptr;
    napi_callback_scope scope = nullptr;
    const bool scoped = napi_get_reference_value(env, self->resource, &resource) == napi_ok &&
                        napi_open_callback_scope(env, resource, self->context, &scope) == napi_ok;
    self->channel->ending_turn_ = true;
    self->channel->end_of_turn(env);
    if (scoped) napi_close_callback_scope(env, scope);
    // Looked up again after the microtasks, which the channel is not known to outlive.
    if (self->channel != nullptr) self->channel->ending_turn_ = false;
    napi_close_handle_scope(env, handles);
  }

  static void on_close(uv_handle_t* handle) {
    auto* self = static_cast<TurnEnd*>(handle->data);
    if (--self->open_handles == 0) delete self;
  }

  static void on_cleanup(void* arg) {
    auto* self = static_cast<TurnEnd*>(arg);
    // Answers and results kept for a turn that never comes are dropped, unsettled.
    if (self->channel != nullptr) {
      self->channel->turn_end_ = nullptr;
      self->channel->turn_end_closed_ = true;
      self->channel->drop_kept();
    }
    self->channel = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(&self->check), on_close);
    uv_close(reinterpret_cast<uv_handle_t*>(&self->idle), on_close);
  }
};

bool CompletionChannel::schedule_end_of_turn(napi_env env) noexcept {
  if (end_scheduled_) return true;
  if (turn_end_closed_) return false;
  if (turn_end_ == nullptr) {
    // Made once, at the environment's first quick answer.
    uv_loop_t* loop = nullptr;
    if (napi_get_uv_event_loop(env, &loop) != napi_ok || loop == nullptr) return false;
    napi_value resource = nullptr;
    napi_value name = nullptr;
    napi_async_context context = nullptr;
    if (napi_create_object(env, &resource) != napi_ok ||
        napi_create_string_utf8(env, "tulvEndOfTurn", NAPI_AUTO_LENGTH, &name) != napi_ok ||
        napi_async_init(env, resource, name, &context) != napi_ok) {
      return false;
    }
    auto* made = new (std::nothrow) TurnEnd();
    if (made == nullptr) {
      napi_async_destroy(env, context);
      return false;
    }
    made->channel = this;
    made->env = env;
    made->context = context;
    if (napi_create_reference(env, resource, 1, &made->resource) != napi_ok ||
        napi_add_env_cleanup_hook(env, TurnEnd::on_cleanup, made) != napi_ok) {
      if (made->resource != nullptr) napi_delete_reference(env, made->resource);
      napi_async_destroy(env, context);
      delete made;
      return false;
    }
    uv_check_init(loop, &made->check);
    uv_idle_init(loop, &made->idle);
    made->check.data = made;
    made->idle.data = made;
    made->open_handles = 2;
    uv_unref(reinterpret_cast<uv_handle_t*>(&made->check));
    uv_unref(reinterpret_cast<uv_handle_t*>(&made->idle));
    turn_end_ = made;
  }
  if (uv_is_active(reinterpret_cast<uv_handle_t*>(&turn_end_->check)) == 0) {
    uv_check_start(&turn_end_->check, TurnEnd::on_check);
    uv_idle_start(&turn_end_->idle, [](uv_idle_t*) {});
  }
  end_scheduled_ = true;
  return true;
}

void CompletionChannel::end_of_turn(napi_env env) noexcept {
  end_scheduled_ = false;
  turn_open_ = false;
  // The two vectors trade buffers, so that a turn's end allocates nothing once they have grown.
  std::vector<Completion*>& batch = settling_;
  batch.swap(later_);
  // A lone settlement (an awaited chain's turn) has the callback's handle scope to itself and
  // nothing to time.
  const bool several = batch.size() > 1;
  const auto began =
      several ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  // Settling converts each result, which for large ones (a long listing) takes a while: the
  // turn settles its count within its time bound, and what is left waits for the next turn's
  // end, ahead of anything answered after it.
  const auto settle = [env, several](Completion* done) {
    napi_handle_scope scope = nullptr;
    const bool scoped = several && napi_open_handle_scope(env, &scope) == napi_ok;
    done->settle(env);
    if (scoped) napi_close_handle_scope(env, scope);
    delete done;
  };
  std::size_t settled = 0;
  while (settled < batch.size()) {
    settle(batch[settled++]);
    if (settled >= kSettledPerTurnEnd ||
        (settled < batch.size() && std::chrono::steady_clock::now() - began >= kTurnEndBudget)) {
      break;
    }
  }
  if (settled < batch.size()) {
    bool kept = false;
    if (schedule_end_of_turn(env)) {
      try {
        later_.insert(later_.begin(), batch.begin() + static_cast<std::ptrdiff_t>(settled),
                      batch.end());
        kept = true;
      } catch (...) {
        // Settled now instead.
      }
    }
    if (kept) {
      // The next turn has nothing left to answer at once: later answers queue behind these.
      turn_open_ = true;
      answered_ = kAnswersAtOncePerTurn;
    } else {
      // No later turn could take them: settled now rather than left pending.
      while (settled < batch.size()) settle(batch[settled++]);
    }
  }
  batch.clear();
  pending_ -= std::min(settled, pending_);
  if (settled > 0 && pending_ == 0) napi_unref_threadsafe_function(env, tsfn_);
  // The pool's results kept from an earlier wake: a share each turn, but not in the turn whose
  // wake already settled one.
  std::size_t from_backlog = 0;
  if (backlog_settled_this_turn_) {
    backlog_settled_this_turn_ = false;
    if (backlog_next_ < backlog_.size() && !schedule_end_of_turn(env)) {
      from_backlog = settle_backlog(env);
    }
  } else if (backlog_next_ < backlog_.size()) {
    from_backlog = settle_backlog(env);
  }
  // The pool's results settled here resume their callers too (see `dispatch`).
  if (from_backlog > 0) pool_->result_taken();
  ending_settled_ = settled + from_backlog;
}

void CompletionChannel::settle_one(napi_env env, Completion* done) noexcept {
  // An exception that an earlier settlement left pending would fail every Node-API call of this
  // one, its promise's settlement included: each settles on its own.
  take_pending_exception(env);
  napi_handle_scope scope = nullptr;
  const bool scoped = napi_open_handle_scope(env, &scope) == napi_ok;
  done->settle(env);
  if (scoped) napi_close_handle_scope(env, scope);
  delete done;
}

std::size_t CompletionChannel::settle_backlog(napi_env env) noexcept {
  const auto began = std::chrono::steady_clock::now();
  std::size_t settled = 0;
  bool bounded = true;
  while (backlog_next_ < backlog_.size()) {
    settle_one(env, backlog_[backlog_next_++]);
    ++settled;
    if (backlog_next_ == backlog_.size() || !bounded) continue;
    if (settled >= kSettledPerWake || std::chrono::steady_clock::now() - began >= kWakeBudget) {
      // No later turn could take the rest: settled now rather than left pending.
      if (schedule_end_of_turn(env)) break;
      bounded = false;
    }
  }
  take_pending_exception(env);
  if (backlog_next_ == backlog_.size()) {
    backlog_.clear();
    backlog_next_ = 0;
  }
  pending_ -= std::min(settled, pending_);
  if (settled > 0 && pending_ == 0) napi_unref_threadsafe_function(env, tsfn_);
  return settled;
}

void CompletionChannel::push(Completion* c) noexcept {
  Completion* old = head_.load(std::memory_order_relaxed);
  do {
    c->next_ = old;
  } while (
      !head_.compare_exchange_weak(old, c, std::memory_order_release, std::memory_order_relaxed));
  // A non-empty stack already has a wake on its way (or a finish that is about to drop it).
  if (old != nullptr) return;
  // Its caller usually makes its next call as soon as this settles: the pool's last idle worker
  // watches for it until then, so that the JavaScript thread need not wake a parked one.
  pool_->result_sent();
  bool dropped = false;
  {
    std::lock_guard lock(wake_mu_);
    // The queue is unlimited, so the call never waits; it fails only while the environment is
    // going away, whose finaliser then drops what is queued.
    dropped =
        closed_ || napi_call_threadsafe_function(tsfn_, nullptr, napi_tsfn_nonblocking) != napi_ok;
  }
  // Whoever drains the stack now also takes what others pushed meanwhile; a finish after that
  // finds it empty again and drops its own.
  if (dropped) drop_queued();
}

void CompletionChannel::drop_queued() noexcept {
  Completion* c = head_.exchange(nullptr, std::memory_order_acquire);
  while (c != nullptr) delete std::exchange(c, c->next_);
}

void CompletionChannel::dispatch(napi_env env, napi_value /*js_callback*/, void* context,
                                 void* /*data*/) {
  // Without an environment the function is being emptied after its finaliser, which may have
  // freed the channel already.
  if (env == nullptr) return;
  auto* self = static_cast<CompletionChannel*>(context);
  Completion* c = self->head_.exchange(nullptr, std::memory_order_acquire);
  if (c == nullptr) return;
  // Taken once this wake's share is settled: the callers it resumes make their next calls from
  // the microtasks right after. The function's share keeps the channel, and its lane, alive.
  struct Taken {
    util::ThreadPool::Lane& lane;
    ~Taken() { lane.result_taken(); }
  } taken{*self->pool_};
  auto& batch = self->batch_;
  batch.clear();
  for (; c != nullptr; c = c->next_) batch.push_back(c);
  // Calls that finished before the same wake settle in the order they were made, as they would
  // one wake each; results an earlier wake left settle before them.
  std::sort(batch.begin(), batch.end(),
            [](const Completion* a, const Completion* b) { return a->order_ < b->order_; });
  const bool kept_for_later = self->backlog_next_ < self->backlog_.size();
  try {
    self->backlog_.insert(self->backlog_.end(), batch.begin(), batch.end());
  } catch (...) {
    // Not kept: settled now, after whatever waits, which the turn's end still takes.
    for (Completion* done : batch) settle_one(env, done);
    take_pending_exception(env);
    self->pending_ -= std::min(batch.size(), self->pending_);
    if (self->pending_ == 0) napi_unref_threadsafe_function(env, self->tsfn_);
    batch.clear();
    return;
  }
  batch.clear();
  // A turn's end is already set to go on with what an earlier wake left: these queue behind.
  if (kept_for_later) return;
  // A settlement may free the channel's last share other than the function's, never the
  // function's own, so `self` stays valid through them.
  self->settle_backlog(env);
  if (self->backlog_next_ < self->backlog_.size()) self->backlog_settled_this_turn_ = true;
}

void CompletionChannel::finalise(napi_env /*env*/, void* data, void* /*hint*/) {
  std::unique_ptr<std::shared_ptr<CompletionChannel>> share(
      static_cast<std::shared_ptr<CompletionChannel>*>(data));
  CompletionChannel& self = **share;
  {
    std::lock_guard lock(self.wake_mu_);
    self.closed_ = true;
  }
  self.drop_queued();
}

}  // namespace tulv::napi
