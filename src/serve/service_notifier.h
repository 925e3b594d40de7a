#pragma once
// ServiceNotifier: tells a service manager how the run is doing, when one
// asked for it (systemd sets NOTIFY_SOCKET for a Type=notify unit): ready
// once capture runs and the API listens, stopping when the shutdown begins,
// and now and then a one-line status. Without NOTIFY_SOCKET every call does
// nothing. Sending goes through libsystemd's sd_notify, which owns the
// protocol; a failure to send never affects the run.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace auralith {

class ServiceNotifier {
 public:
  // How far apart two status lines are at least.
  static constexpr std::chrono::seconds kStatusInterval{5};

  ServiceNotifier() = default;

  void ready();
  void stopping();
  // Sends "STATUS={text}" when kStatusInterval has passed since the last one
  // (or none was sent yet), `now` being any monotonic time.
  void status(std::string_view text, std::chrono::nanoseconds now);

 private:
  std::optional<std::chrono::nanoseconds> last_status_;
};

}  // namespace auralith
