#pragma once
// CaptureSource: where a run's samples come from, decided once at start-up.
// Either the default input device in its own default configuration, or silence
// at the fallback rate and channel count when no device is usable.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace auralith {

class AudioDevice;

// Sample formats an input device may deliver; only I16, U16 and F32 can be
// recorded into a ring.
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// Upper-case name used in messages: "I16", "F32", ...
std::string_view sample_format_name(SampleFormat f);

struct LiveSource {
  std::shared_ptr<AudioDevice> device;
  std::string device_name;  // "<unknown>" when the name cannot be read
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  SampleFormat sample_format = SampleFormat::F32;
};

struct SilenceSource {
  std::string reason;  // why no live device is used, shown on the dashboard
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  SampleFormat sample_format = SampleFormat::I16;
};

using CaptureSource = std::variant<LiveSource, SilenceSource>;

// Never fails and prints nothing: every problem with the default device leads
// to a SilenceSource at the fallback rate and channels, with the reason.
CaptureSource select_capture_source(uint32_t fallback_sample_rate, uint16_t fallback_channels);

struct StreamParams {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  SampleFormat sample_format = SampleFormat::I16;
};

StreamParams stream_params(const CaptureSource& s);

// "mic:{name}" or "silence-fallback".
std::string source_label(const CaptureSource& s);
// "default input device active :: {name}" or "no live mic backend :: {reason}".
std::string source_detail(const CaptureSource& s);

}  // namespace auralith
