/*
 * Recognises the ALSA results, negated errno values, that mean a vanished device, and words other
 * failures from the call's name and snd_strerror's text.
 */
#include "capture/alsa_error.h"

#include <alsa/asoundlib.h>
#include <fmt/format.h>

#include <cerrno>

namespace auralith {

bool is_device_gone(int alsa_err) { return alsa_err == -ENODEV || alsa_err == -EBADFD; }

AppError backend_error(std::string_view alsa_call, int alsa_err) {
  return AppError(fmt::format("A backend-specific error has occurred: {}: {}", alsa_call,
                              snd_strerror(alsa_err)));
}

}  // namespace auralith
