/*
 * Collects the names of the ALSA devices that support input into one string, marks the default
 * among them, and writes the list to standard output once it is complete.
 */
#include "capture/list_devices.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "capture/alsa_diagnostics.h"
#include "capture/audio_device.h"
#include "core/write_all.h"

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
    // Matched by name alone: with no default device, or one whose name cannot be had, no line is
    // marked.
    const char* marker = default_name && *default_name == shown ? " (default)" : "";
    out += fmt::format("{}{}\n", shown, marker);
    ++count;
  }
  if (count == 0) out += "(no input devices found)\n";

  if (auto w = write_all(STDOUT_FILENO, out); !w.ok()) {
    return fail(AppError::from_errno(w.error()).context("failed to write device list"));
  }
  return {};
}

}  // namespace auralith
