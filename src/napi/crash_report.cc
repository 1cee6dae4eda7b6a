#include "napi/crash_report.h"

#include <fmt/format.h>
#include <semaphore.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "napi/backtrace.h"
#include "util/alt_signal_stack.h"
#include "util/panic.h"
#include "util/thread_pool.h"

namespace tulv::napi {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT, SIGSYS};
constexpr int kReportTimeoutSeconds = 10;

// Written once by `attach` before any handler is installed, then only read.
struct sigaction g_previous[NSIG];
sem_t g_request;
sem_t g_done;
// Set once the report thread exists; it takes requests from then on, even before it first runs.
std::atomic<bool> g_reporter_started{false};
// The thread whose crash is being reported; 0 while none is.
std::atomic<pid_t> g_reporting_tid{0};
// Handed from the faulting thread to the report thread through `g_request`.
UnwindStart g_start;
std::terminate_handler g_previous_terminate = nullptr;

void reporter_main() {
  for (;;) {
    while (sem_wait(&g_request) != 0) {
    }
    write_stderr(format_backtrace(unwind(g_start), backtrace_colour(), backtrace_shows_hidden()));
    sem_post(&g_done);
  }
}

void call_previous(int sig, siginfo_t* info, void* context) {
  const struct sigaction& prev = g_previous[sig];
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction != nullptr) prev.sa_sigaction(sig, info, context);
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN &&
             prev.sa_handler != nullptr) {
    prev.sa_handler(sig);
  }
}

void wait_for_report() {
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += kReportTimeoutSeconds;
  while (sem_timedwait(&g_done, &deadline) != 0 && errno == EINTR) {
  }
}

// Installed for every fatal signal by `attach`; kept so the handler can put itself back.
struct sigaction g_action;
// Called on the faulting thread once it owns the report; see `set_crash_report_started_hook`.
std::atomic<void (*)()> g_report_started_hook{nullptr};

[[noreturn]] void wait_for_the_reporting_thread() {
  for (;;) pause();
}

void on_fatal_signal(int sig, siginfo_t* info, void* raw_context) {
  const int saved_errno = errno;
  const pid_t self = gettid();
  // Another thread is reporting and will end the process. The earlier handler is not run here:
  // Node's resets the signal to its default when it does not recover, and a third fault would
  // then end the process before the report is out.
  if (const pid_t owner = g_reporting_tid.load(); owner != 0 && owner != self) {
    wait_for_the_reporting_thread();
  }
  auto* context = static_cast<ucontext_t*>(raw_context);
  const greg_t pc_before = context->uc_mcontext.gregs[REG_RIP];
  call_previous(sig, info, raw_context);
  // Put back what the earlier handler may have reset, so that a fault on another thread during
  // the report still comes here and waits, instead of ending the process with the report cut.
  sigaction(sig, &g_action, nullptr);
  // A handler that recovers (a WebAssembly bounds trap) resumes elsewhere.
  if (context->uc_mcontext.gregs[REG_RIP] != pc_before) {
    errno = saved_errno;
    return;
  }

  pid_t owner = 0;
  if (g_reporting_tid.compare_exchange_strong(owner, self)) {
    (void)!::write(STDERR_FILENO, kCrashHeader.data(), kCrashHeader.size());
    if (auto hook = g_report_started_hook.load()) hook();
    if (g_reporter_started.load()) {
      g_start = unwind_start_from(*context);
      sem_post(&g_request);
      wait_for_report();
    }
  } else if (owner != self) {
    wait_for_the_reporting_thread();
  }

  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  // Blocked while this handler runs: delivered, with the default action, as it returns. Also
  // ends the process for signals sent by another process and for breakpoints, which returning
  // alone would not.
  raise(sig);
  errno = saved_errno;
}

[[noreturn]] void on_terminate() {
  std::string message = "std::terminate called";
  if (auto e = std::current_exception()) message = util::ThreadPool::describe_exception(e);
  print_panic_report(message, util::kUnknownLocation);
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

[[noreturn]] void attach_failed(std::string_view error) {
  write_stderr(fmt::format("failed to attach crash handler: {}\n", error));
  std::abort();
}

void attach() {
  if (sem_init(&g_request, 0, 0) != 0 || sem_init(&g_done, 0, 0) != 0) {
    attach_failed(std::system_category().message(errno));
  }
  // The report thread is started with every signal blocked, so that no signal sent to the
  // process is delivered to it. A fault of its own still ends the process at once.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  try {
    std::thread(reporter_main).detach();
    g_reporter_started.store(true);
  } catch (const std::system_error& e) {
    attach_failed(e.what());
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // The loading thread's handler runs on an alternate stack, so a stack overflow is reported too;
  // the threads the module starts later give themselves one each.
  util::ensure_alt_signal_stack();
  struct sigaction& action = g_action;
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int s : kSignals) sigaddset(&action.sa_mask, s);
  for (int s : kSignals) {
    if (sigaction(s, nullptr, &g_previous[s]) != 0) {
      attach_failed(std::system_category().message(errno));
    }
  }
  for (int s : kSignals) {
    if (sigaction(s, &action, nullptr) != 0) attach_failed(std::system_category().message(errno));
  }
}

}  // namespace

void install_crash_reporting() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_previous_terminate = std::set_terminate(on_terminate);
    util::set_panic_hook(print_panic_report);
    attach();
  });
}

void set_crash_report_started_hook(void (*hook)()) { g_report_started_hook.store(hook); }

[[gnu::noinline]] void print_panic_report(std::string_view message, std::string_view location) {
  std::string out = fmt::format(
      "The application panicked (crashed).\nMessage:  {}\nLocation: {}\n\n", message, location);
  ucontext_t context;
  getcontext(&context);
  out += format_backtrace(unwind(unwind_start_from(context)), backtrace_colour(),
                          backtrace_shows_hidden());
  // Panics on several threads at once come out one whole report after the other.
  static auto* mu = new std::mutex();
  std::lock_guard lock(*mu);
  write_stderr(out);
}

}  // namespace tulv::napi
