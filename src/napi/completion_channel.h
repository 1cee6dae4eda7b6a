#pragma once

// The way back from the pool to the JavaScript thread, one per environment. A pending call is a
// `Completion`: started on the JavaScript thread, finished once by whichever thread has its
// result, and settled on the JavaScript thread. Finished completions go onto a lock-free stack;
// only the finish that finds the stack empty wakes the JavaScript thread, through the one
// thread-safe function of the environment, and that wake settles what was queued by then, in
// the order the calls were started, up to a bound; what is past it settles at the ends of the
// next turns of the loop, in the same order. Making and closing a thread-safe function for every
// call cost two loop turns and a kernel wake-up each; one made for the environment costs neither.
//
// The thread-safe function is referenced while any call of the environment is pending, so a
// pending call keeps the process alive, and unreferenced when none is, so an idle process exits.
// When the environment goes away the function is finalised: completions queued or finished
// from then on are dropped unsettled on the thread that holds them, touching no JavaScript value.
//
// Threads: `of`, `start` and the settlement on the JavaScript thread; `finish` on any thread,
// the JavaScript thread included (the settlement still waits for the next loop turn, so a promise
// never settles before its call returned).

#include <node_api.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include "napi/js_error.h"
#include "util/thread_pool.h"

namespace tulv::napi {

class CompletionChannel;

// One pending call. Derived classes hold the result and settle the promise.
class Completion {
 public:
  Completion() = default;
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  // Runs on whichever thread drops a completion, so it touches no JavaScript value.
  virtual ~Completion() = default;

  // Queues this completion for settlement. Once per completion, after `CompletionChannel::start`;
  // from then on the channel owns it and it may be gone before this returns.
  void finish() noexcept;

 protected:
  // On the JavaScript thread, inside a handle scope of its own.
  virtual void settle(napi_env env) noexcept = 0;

 private:
  friend class CompletionChannel;
  std::shared_ptr<CompletionChannel> channel_;
  Completion* next_ = nullptr;  // the link on the channel's stack
  std::uint64_t order_ = 0;     // the call's place among the environment's calls
};

class CompletionChannel : public std::enable_shared_from_this<CompletionChannel> {
 public:
  // The channel of `env`, made at the environment's first call. JavaScript thread.
  static std::expected<std::shared_ptr<CompletionChannel>, JsError> of(napi_env env);

  ~CompletionChannel();

  // The environment's lane of the binding pool as it was when the environment registered: it
  // takes bodies until the environment's clean-up, so no lock is taken to find it.
  util::ThreadPool::Lane& pool() const { return *pool_; }

  // Counts `c` as pending; the first pending call references the thread-safe function. Cannot
  // fail. JavaScript thread.
  void start(napi_env env, Completion& c);
  // Takes back a `start` whose completion was dropped before anyone could finish it.
  void unstart(napi_env env);

  // Whether a call may still be answered at once on the JavaScript thread. An awaited chain of
  // such answers settles in microtasks and never leaves its turn of the event loop, so timers,
  // watcher events and pool results would wait for the whole chain: a turn answers one call at
  // once, and later answers settle at the turn's end (`defer`), a few a turn. The calls made
  // while a turn's end settles (from its microtasks) count its settlements as that callback's
  // answers, so each resumed caller's next call waits for the next turn: an awaited chain turns
  // the loop at every call, as node:fs's does, and one callback of the loop never holds it for a
  // settlement and then a chain.
  // The first answer of a turn schedules the turn's end in the loop's check phase (where
  // `setImmediate`'s callbacks run), reached only once the loop has turned through its phases
  // (the thread-safe function would not do: Node runs what is queued on it meanwhile in the same
  // callback). Scheduling it starts two handles of the loop, which calls no JavaScript and makes
  // no system call; they stay started while turns keep scheduling their ends. False as well when
  // that cannot be scheduled. JavaScript thread.
  bool answer_at_once_allowed(napi_env env) noexcept;
  // Settles `c`, started and finished with its result on the JavaScript thread, at the end of
  // the current turn (see `answer_at_once_allowed`), in the order such calls were made; false
  // when that cannot be scheduled (nothing was taken). JavaScript thread.
  bool defer(napi_env env, Completion& c) noexcept;

 private:
  friend class Completion;
  CompletionChannel() = default;

  void push(Completion* c) noexcept;
  void drop_queued() noexcept;
  static void dispatch(napi_env env, napi_value js_callback, void* context, void* data);
  static void finalise(napi_env env, void* data, void* hint);

  std::shared_ptr<util::ThreadPool::Lane> pool_;
  napi_threadsafe_function tsfn_ = nullptr;  // set once, before any call
  std::atomic<Completion*> head_{nullptr};   // finished, not yet settled; last finished first
  // A finish that found the stack empty calls the thread-safe function under `wake_mu_`, and the
  // finaliser marks `closed_` under it, so nothing calls into a finalised function.
  std::mutex wake_mu_;
  bool closed_ = false;  // guarded by wake_mu_
  // JavaScript thread only.
  std::size_t pending_ = 0;
  std::uint64_t started_ = 0;
  // The turn's end is scheduled; `answered_` calls of this turn count against its answers.
  bool turn_open_ = false;
  bool end_scheduled_ = false;
  std::size_t answered_ = 0;
  // A turn's end is settling, or running the microtasks its settlements left: a turn opened
  // meanwhile starts with the `ending_settled_` answers it settled.
  bool ending_turn_ = false;
  std::size_t ending_settled_ = 0;
  std::vector<Completion*> later_;     // settled at the turn's end, in this order
  std::vector<Completion*> settling_;  // the turn's end's share of `later_`, empty outside it
  // The loop's handles that run the turn's end; none before the first quick answer, and none
  // again once the environment's clean-up closed them.
  struct TurnEnd;
  TurnEnd* turn_end_ = nullptr;
  bool schedule_end_of_turn(napi_env env) noexcept;
  void end_of_turn(napi_env env) noexcept;
  // Results of the pool not yet settled, in settlement order: a wake settles a bounded share
  // (`kSettledPerWake`, `kWakeBudget`) and the rest waits for the ends of later turns, so a burst
  // of large results (32 listings made into arrays) never holds one callback of the loop.
  std::vector<Completion*> backlog_;
  std::size_t backlog_next_ = 0;  // the first unsettled one
  // The backlog's share was settled in this turn's poll phase: this turn's end leaves it alone.
  bool backlog_settled_this_turn_ = false;
  // The environment's clean-up closed the turn's end: nothing can be kept for a later turn.
  bool turn_end_closed_ = false;
  // Settles the backlog's share, or all of it when no later turn can take the rest; returns how
  // many it settled.
  std::size_t settle_backlog(napi_env env) noexcept;
  static void settle_one(napi_env env, Completion* done) noexcept;
  void drop_kept() noexcept;
  std::vector<Completion*> batch_;
};

}  // namespace tulv::napi
