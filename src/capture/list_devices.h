#pragma once
// list-devices: prints the capture devices ALSA offers, marking the default
// one. It lives beside the ALSA layer because that is all it speaks.

#include "core/result.h"

namespace auralith {

Status run_list_devices();

}  // namespace auralith
