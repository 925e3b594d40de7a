#include "serve/ctrlc_handler.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace auralith {
namespace {

// Signal plumbing: the one place the program keeps process-wide state.
std::atomic<bool> g_installed{false};
std::atomic<StopFlag*> g_stop{nullptr};
// Holds the run's reference to the flag: the handler is never removed, so the
// flag must outlive every thread that may still store into it.
SharedStopFlag* g_stop_owner = nullptr;

AppError ctrlc_error(std::string_view what) {
  return AppError(fmt::format("Ctrl-C error: {}", what));
}

// Threads that a library started before the block was put in place (an audio
// plugin's helper thread, say) may still take the signal; there it lands here
// instead of ending the process. A lock-free atomic store is async-signal-safe.
void on_sigint(int) {
  if (StopFlag* stop = g_stop.load()) stop->store(true);
}

void wait_for_interrupts(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGINT) {
      if (StopFlag* stop = g_stop.load()) stop->store(true);
    }
  }
}

}  // namespace

Status install_ctrlc_handler(SharedStopFlag stop) {
  if (g_installed.exchange(true)) {
    return fail(ctrlc_error("Ctrl-C signal handler already registered"));
  }
  auto give_up = [](std::string_view what) {
    g_installed.store(false);
    return ctrlc_error(what);
  };

  sigset_t set;
  if (sigemptyset(&set) != 0 || sigaddset(&set, SIGINT) != 0) {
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
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  struct sigaction previous_action = {};
  if (sigaction(SIGINT, &action, &previous_action) != 0) {
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    return fail(give_up("Unexpected system error"));
  }

  try {
    std::thread waiter(wait_for_interrupts, set);
    pthread_setname_np(waiter.native_handle(), "ctrlc-handler");
    waiter.detach();
  } catch (const std::system_error&) {
    sigaction(SIGINT, &previous_action, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    return fail(give_up("Unexpected system error"));
  }
  return {};
}

}  // namespace auralith
