#pragma once
// AudioDevice: one ALSA PCM seen as an input device, named for users. Holds
// no open handle; each operation opens the PCM and closes it again.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/stream_format.h"

namespace auralith {

class AudioDevice {
 public:
  AudioDevice(std::string pcm_name, std::string display_name)
      : pcm_name_(std::move(pcm_name)), display_name_(std::move(display_name)) {}

  const std::string& pcm_name() const { return pcm_name_; }
  Result<std::string> name() const { return display_name_; }

  // Format: the first of FLOAT_LE, S16_LE, U16_LE the PCM accepts, else the
  // first little-endian format it accepts in ALSA's order. Channels: 2, else
  // 1, else the smallest accepted. Rate: 48000, else 44100, else the largest.
  // The configuration the device captures with unless told otherwise.
  Result<StreamFormat> default_input_config() const;

  // True when the capture side opens and offers at least one configuration.
  bool supports_input() const { return default_input_config().ok(); }

 private:
  std::string pcm_name_;
  std::string display_name_;
};

// The PCM "default", when the ALSA configuration defines one.
std::shared_ptr<AudioDevice> default_input_device();

// The device a user named: a name list-devices prints (a sound card's name
// stands for "plughw:CARD={its id},DEV=0", the same PCM as the "plughw:N"
// list-devices opens), else the name itself as an ALSA PCM name, which
// may or may not open. Names ALSA knows itself (a PCM its configuration
// defines, or a form with arguments such as "plughw:CARD=Mic,DEV=0") are taken
// as they are, without enumerating the cards.
AudioDevice named_input_device(const std::string& name);

// The PCMs "default", "pipewire", "pulse", "jack", "oss" that open for
// playback or capture, then every sound card that has a name and whose
// "plughw:N" opens, in card order.
std::vector<AudioDevice> enumerate_devices();

}  // namespace auralith
