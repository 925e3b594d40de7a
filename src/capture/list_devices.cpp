#include "capture/list_devices.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "capture/alsa_diagnostics.h"
#include "capture/audio_device.h"

namespace auralith {

Status run_list_devices() {
  silence_alsa_diagnostics();

  std::optional<std::string> default_name;
  if (std::shared_ptr<AudioDevice> def = default_input_device()) {
    if (Result<std::string> name = def->name(); name.ok()) default_name = *name;
  }

  std::string out;
  uint64_t count = 0;
  for (const AudioDevice& device : enumerate_devices()) {
    if (!device.supports_input()) continue;
    Result<std::string> name = device.name();
    std::string shown = name.ok() ? *name : "<unknown>";
    const char* marker = default_name && *default_name == shown ? " (default)" : "";
    out += fmt::format("{}{}\n", shown, marker);
    ++count;
  }
  if (count == 0) out += "(no input devices found)\n";

  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(STDOUT_FILENO, out.data() + off, out.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::from_errno(errno).context("failed to write device list"));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace auralith
