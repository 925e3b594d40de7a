#pragma once
// libasound prints its own diagnostics on standard error unless told not to;
// the program writes nothing there but its own lines.

namespace auralith {

// Installs a libasound error handler that discards every message. Call once
// at the start of any command that talks to ALSA.
void silence_alsa_diagnostics();

}  // namespace auralith
