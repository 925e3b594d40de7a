#include "serve/service_notifier.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace auralith {

namespace {

// The environment is left in place (first argument 0): the capture and API
// threads were started before, and unsetenv would race with their reads of
// the environment.
void send(const std::string& state) { (void)sd_notify(0, state.c_str()); }

}  // namespace

void ServiceNotifier::ready() { send("READY=1"); }

void ServiceNotifier::stopping() { send("STOPPING=1"); }

void ServiceNotifier::status(std::string_view text, std::chrono::nanoseconds now) {
  if (last_status_ && now - *last_status_ < kStatusInterval) return;
  last_status_ = now;
  send("STATUS=" + std::string(text));
}

}  // namespace auralith
