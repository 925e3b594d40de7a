#include "client/temp_file_guard.h"

#include <atomic>
#include <csignal>
#include <cstring>

#include <unistd.h>

namespace auralith {

namespace {

// Signal plumbing: the handler can only reach process-wide state.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
std::atomic<bool> g_armed{false};
char g_path[8192];
struct sigaction g_previous[kSignalCount];
bool g_installed[kSignalCount];

void on_signal(int sig) {
  if (g_armed.load()) ::unlink(g_path);
  // End the way the signal would have: it stays blocked until this returns.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

}  // namespace

TempFileGuard::TempFileGuard() {
  for (size_t i = 0; i < kSignalCount; ++i) {
    g_installed[i] = false;
    if (::sigaction(kSignals[i], nullptr, &g_previous[i]) != 0) continue;
    // A signal the caller chose to ignore (nohup, background jobs) stays ignored.
    if (g_previous[i].sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) sigaddset(&sa.sa_mask, s);
    g_installed[i] = ::sigaction(kSignals[i], &sa, nullptr) == 0;
  }
}

TempFileGuard::~TempFileGuard() {
  disarm();
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (g_installed[i]) ::sigaction(kSignals[i], &g_previous[i], nullptr);
  }
}

void TempFileGuard::arm(const std::string& path) {
  g_armed.store(false);
  if (path.size() >= sizeof g_path) return;  // cannot happen for a name the kernel accepts
  std::memcpy(g_path, path.c_str(), path.size() + 1);
  g_armed.store(true);
}

void TempFileGuard::disarm() { g_armed.store(false); }

}  // namespace auralith
