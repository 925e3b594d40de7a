#pragma once
// CaptureSource: where a run's samples come from, decided once at start-up.
// Either an input device in its own default configuration (the default one,
// or one the user named), or silence at the fallback rate and channel count
// when the default device is unusable.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"
#include "core/stream_format.h"

namespace auralith {

class AudioDevice;

struct LiveSource {
  std::shared_ptr<AudioDevice> device;
  std::string device_name;  // "<unknown>" when the name cannot be read
  StreamFormat format;      // the device's default input configuration
  bool named = false;       // chosen with --device rather than by default
};

struct SilenceSource {
  std::string reason;   // why no live device is used, shown on the dashboard
  StreamFormat format;  // the fallback rate and channels, 16-bit signed
};

using CaptureSource = std::variant<LiveSource, SilenceSource>;

// Never fails and prints nothing: every problem with the default device leads
// to a SilenceSource at the fallback rate and channels, with the reason.
CaptureSource select_capture_source(uint32_t fallback_sample_rate, uint16_t fallback_channels);

// The device the user named, in its default input configuration. Unlike the
// default device there is no fallback: a device that cannot be opened or
// configured fails with "failed to open input device {name}" and the audio
// layer's reason, since silence would not be what the user asked to keep.
Result<CaptureSource> select_named_capture_source(const std::string& name);

StreamFormat stream_format(const CaptureSource& s);

// "mic:{name}" or "silence-fallback".
std::string source_label(const CaptureSource& s);
// "default input device active :: {name}" ("input device active :: {name}"
// for a named one) or "no live mic backend :: {reason}".
std::string source_detail(const CaptureSource& s);

}  // namespace auralith
