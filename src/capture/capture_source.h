#pragma once
// CaptureSource: where a run's samples come from, decided once at start-up.
// Either the default input device in its own default configuration, or silence
// at the fallback rate and channel count when no device is usable.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/stream_format.h"

namespace auralith {

class AudioDevice;

struct LiveSource {
  std::shared_ptr<AudioDevice> device;
  std::string device_name;  // "<unknown>" when the name cannot be read
  StreamFormat format;      // the device's default input configuration
};

struct SilenceSource {
  std::string reason;  // why no live device is used, shown on the dashboard
  StreamFormat format;  // the fallback rate and channels, 16-bit signed
};

using CaptureSource = std::variant<LiveSource, SilenceSource>;

// Never fails and prints nothing: every problem with the default device leads
// to a SilenceSource at the fallback rate and channels, with the reason.
CaptureSource select_capture_source(uint32_t fallback_sample_rate, uint16_t fallback_channels);

StreamFormat stream_format(const CaptureSource& s);

// "mic:{name}" or "silence-fallback".
std::string source_label(const CaptureSource& s);
// "default input device active :: {name}" or "no live mic backend :: {reason}".
std::string source_detail(const CaptureSource& s);

}  // namespace auralith
