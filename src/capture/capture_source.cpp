/*
 * Decides what a run records and describes that decision for display. For the default device a
 * failure turns into silence that carries the reason; for a named device the same failure is
 * returned as an error. The functions after that read only the stored source and do not touch the
 * device again.
 */
#include "capture/capture_source.h"

#include <fmt/format.h>

#include "capture/audio_device.h"

namespace auralith {

CaptureSource select_capture_source(uint32_t fallback_sample_rate, uint16_t fallback_channels) {
  const StreamFormat fallback{fallback_sample_rate, fallback_channels, SampleFormat::I16};
  std::shared_ptr<AudioDevice> device = default_input_device();
  if (!device) return SilenceSource{"no default input device found", fallback};
  Result<std::string> name = device->name();
  std::string device_name = name.ok() ? *name : "<unknown>";
  Result<StreamFormat> config = device->default_input_config();
  if (!config.ok()) {
    return SilenceSource{
        fmt::format("default input config failed for {}: {}. Falling back to silence.", device_name,
                    config.error().message()),
        fallback};
  }
  return LiveSource{std::move(device), std::move(device_name), *config};
}

Result<CaptureSource> select_named_capture_source(const std::string& name) {
  auto device = std::make_shared<AudioDevice>(named_input_device(name));
  Result<std::string> shown = device->name();
  std::string device_name = shown.ok() ? *shown : "<unknown>";
  Result<StreamFormat> config = device->default_input_config();
  if (!config.ok()) {
    return fail(std::move(config).error().context(fmt::format(
        "failed to open input device {} (auralith list-devices shows the devices that can record)",
        name)));
  }
  // The final `true` marks the source as named, which makes source_detail leave out "default ".
  return CaptureSource(LiveSource{std::move(device), std::move(device_name), *config, true});
}

StreamFormat stream_format(const CaptureSource& s) {
  // One generic lambda serves both alternatives because each has a `format` member; a further
  // alternative would need one too.
  return std::visit([](const auto& src) { return src.format; }, s);
}

std::string source_label(const CaptureSource& s) {
  if (const auto* live = std::get_if<LiveSource>(&s))
    return fmt::format("mic:{}", live->device_name);
  return "silence-fallback";
}

std::string source_detail(const CaptureSource& s) {
  if (const auto* live = std::get_if<LiveSource>(&s))
    return fmt::format("{}input device active :: {}", live->named ? "" : "default ",
                       live->device_name);
  // Not live, so it must be silence; with a third alternative std::get could throw here.
  return fmt::format("no live mic backend :: {}", std::get<SilenceSource>(s).reason);
}

}  // namespace auralith
