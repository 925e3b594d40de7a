#include "capture/alsa_diagnostics.h"

#include <alsa/asoundlib.h>

namespace auralith {
namespace {

// libasound's handler is variadic and C-linkage; this one drops the message.
extern "C" void discard_alsa_message(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

void silence_alsa_diagnostics() { snd_lib_error_set_handler(discard_alsa_message); }

}  // namespace auralith
