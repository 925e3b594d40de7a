#include "capture/capture_source.h"

#include <fmt/format.h>

#include "capture/audio_device.h"

namespace auralith {

std::string_view sample_format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "?";
}

CaptureSource select_capture_source(uint32_t fallback_sample_rate, uint16_t fallback_channels) {
  std::shared_ptr<AudioDevice> device = default_input_device();
  if (!device) {
    return SilenceSource{"no default input device found", fallback_sample_rate, fallback_channels};
  }
  Result<std::string> name = device->name();
  std::string device_name = name.ok() ? *name : "<unknown>";
  Result<InputConfig> config = device->default_input_config();
  if (!config.ok()) {
    return SilenceSource{fmt::format("default input config failed for {}: {}. Falling back to silence.",
                                     device_name, config.error().message()),
                         fallback_sample_rate, fallback_channels};
  }
  return LiveSource{std::move(device), std::move(device_name), config->sample_rate,
                    config->channels, config->sample_format};
}

StreamParams stream_params(const CaptureSource& s) {
  return std::visit(
      [](const auto& src) { return StreamParams{src.sample_rate, src.channels, src.sample_format}; },
      s);
}

std::string source_label(const CaptureSource& s) {
  if (const auto* live = std::get_if<LiveSource>(&s)) return fmt::format("mic:{}", live->device_name);
  return "silence-fallback";
}

std::string source_detail(const CaptureSource& s) {
  if (const auto* live = std::get_if<LiveSource>(&s))
    return fmt::format("default input device active :: {}", live->device_name);
  return fmt::format("no live mic backend :: {}", std::get<SilenceSource>(s).reason);
}

}  // namespace auralith
