#include "serve/ctrlc_handler.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <string_view>

#include <fmt/format.h>

#include "core/mutex.h"
#include "core/worker.h"

namespace auralith {
namespace {

// Signal plumbing: the one place the program keeps process-wide state.
std::atomic<bool> g_installed{false};
std::atomic<StopFlag*> g_stop{nullptr};
// Holds the run's reference to the flag: the handler is never removed, so the
// flag must outlive every thread that may still store into it.
SharedStopFlag* g_stop_owner = nullptr;

std::atomic<int> g_last_signal{0};

// SIGXCPU: the soft CPU time limit warns before the hard one kills; set
// apart, they leave the save the time between them.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU};
// Their default ends the process without a save, yet nothing in a run
// should answer them: a stray `kill -USR2` or alarm is no reason to lose
// the ring.
constexpr int kIgnoredSignals[] = {SIGUSR2, SIGALRM};

// Asks for a clip; never a stop.
constexpr int kClipSignal = SIGUSR1;
Mutex g_clip_mutex;
std::function<void()>* g_clip_action GUARDED_BY(g_clip_mutex) = nullptr;  // never freed

// A thread that did not block the signal takes it here and lets it go: the
// action must not run inside a signal handler.
void on_clip_signal(int) {}

void run_clip_action() {
  std::function<void()> action;
  {
    MutexLock lock(g_clip_mutex);
    if (g_clip_action != nullptr) action = *g_clip_action;
  }
  if (action) action();
}

AppError ctrlc_error(std::string_view what) {
  return AppError(fmt::format("Ctrl-C error: {}", what));
}

// Threads that a library started before the block was put in place (an audio
// plugin's helper thread, say) may still take a signal; there it lands here
// instead of ending the process. A lock-free atomic store is async-signal-safe.
void on_stop_signal(int sig) {
  g_last_signal.store(sig);
  if (StopFlag* stop = g_stop.load()) stop->store(true);
}

// The signal thread, owned by the process: it lives as long as the
// installation, and the exit of the process stops and joins it. To ask it
// to stop, its owner sets g_waiter_stopping and sends one of the signals it
// waits for to it alone; the thread records itself in g_waiter_thread before
// it first looks at the flag, so whichever of the two goes second sees the
// other's store and the request is never lost.
std::atomic<bool> g_waiter_stopping{false};
std::atomic<bool> g_waiter_known{false};
pthread_t g_waiter_thread;  // written once, before g_waiter_known is set
Worker g_waiter;

void wait_for_stop_signals(sigset_t set) {
  g_waiter_thread = pthread_self();
  g_waiter_known.store(true);
  while (!g_waiter_stopping.load()) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (g_waiter_stopping.load()) return;
    if (sig == kClipSignal) {
      run_clip_action();
      continue;
    }
    g_last_signal.store(sig);
    if (StopFlag* stop = g_stop.load()) stop->store(true);
  }
}

void stop_waiting(int wake_signal) {
  g_waiter_stopping.store(true);
  if (g_waiter_known.load()) pthread_kill(g_waiter_thread, wake_signal);
}

bool inherited_as_ignored(int sig) {
  struct sigaction current = {};
  return sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

int last_stop_signal() { return g_last_signal.load(); }

void set_clip_signal_action(std::function<void()> action) {
  MutexLock lock(g_clip_mutex);
  if (g_clip_action == nullptr) g_clip_action = new std::function<void()>();
  *g_clip_action = std::move(action);
}

Status install_ctrlc_handler(SharedStopFlag stop) {
  if (g_installed.exchange(true)) {
    return fail(ctrlc_error("Ctrl-C signal handler already registered"));
  }
  auto give_up = [](std::string_view what) {
    g_installed.store(false);
    return ctrlc_error(what);
  };

  sigset_t set;
  if (sigemptyset(&set) != 0) return fail(give_up("Signal could not be found from the system"));
  for (int sig : kStopSignals) {
    if (sig == SIGHUP && inherited_as_ignored(sig)) continue;
    if (sigaddset(&set, sig) != 0) {
      return fail(give_up("Signal could not be found from the system"));
    }
  }
  if (sigaddset(&set, kClipSignal) != 0) {
    return fail(give_up("Signal could not be found from the system"));
  }
  sigset_t previous_mask;
  if (pthread_sigmask(SIG_BLOCK, &set, &previous_mask) != 0) {
    return fail(give_up("Unexpected system error"));
  }

  if (g_stop_owner == nullptr) g_stop_owner = new SharedStopFlag();
  *g_stop_owner = std::move(stop);
  g_stop.store(g_stop_owner->get());

  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  struct sigaction previous_actions[std::size(kStopSignals)] = {};
  size_t installed = 0;
  auto undo = [&] {
    for (size_t i = 0; i < installed; ++i)
      sigaction(kStopSignals[i], &previous_actions[i], nullptr);
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  };
  for (; installed < std::size(kStopSignals); ++installed) {
    int sig = kStopSignals[installed];
    if (!sigismember(&set, sig)) {
      sigaction(sig, nullptr, &previous_actions[installed]);
      continue;
    }
    if (sigaction(sig, &action, &previous_actions[installed]) != 0) {
      undo();
      return fail(give_up("Unexpected system error"));
    }
  }

  for (int sig : kIgnoredSignals) signal(sig, SIG_IGN);
  struct sigaction clip_action = {};
  clip_action.sa_handler = on_clip_signal;
  sigemptyset(&clip_action.sa_mask);
  clip_action.sa_flags = SA_RESTART;
  sigaction(kClipSignal, &clip_action, nullptr);

  int wake_signal = 0;
  for (int sig : kStopSignals) {
    if (wake_signal == 0 && sigismember(&set, sig) == 1) wake_signal = sig;
  }
  Result<Worker> waiter = Worker::start(
      "ctrlc-handler", [set] { wait_for_stop_signals(set); },
      [wake_signal] { stop_waiting(wake_signal); });
  if (!waiter) {
    undo();
    return fail(give_up("Unexpected system error"));
  }
  g_waiter = std::move(*waiter);
  return {};
}

}  // namespace auralith
