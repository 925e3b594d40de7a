#pragma once
// The audio layer's failure texts. ALSA errors that have no message of their
// own become "A backend-specific error has occurred: {call}: {snd_strerror}".

#include <string_view>

#include "core/app_error.h"

namespace auralith {

inline constexpr std::string_view kDeviceGoneMessage =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr std::string_view kStreamTypeUnsupportedMessage =
    "The requested stream type is not supported by the device.";
inline constexpr std::string_view kStreamConfigUnsupportedMessage =
    "The requested stream configuration is not supported by the device.";
inline constexpr std::string_view kPlayDeviceGoneMessage =
    "the device associated with the stream is no longer available";

// -ENODEV and -EBADFD: the device went away under an open handle.
bool is_device_gone(int alsa_err);

AppError backend_error(std::string_view alsa_call, int alsa_err);

}  // namespace auralith
