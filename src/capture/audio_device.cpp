/*
 * Finds ALSA PCMs by name and works out what a capture stream on one would look like, leaving none
 * of them open. The configuration query narrows one set of hardware parameters step by step, from
 * access to format, channels and rate, so each answer fits the ones already fixed. Lookup by name
 * asks the ALSA configuration first and walks the sound cards only if that does not settle it.
 * Listing walks the same cards but keeps only PCMs that really open.
 */
#include "capture/audio_device.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <optional>

#include "capture/alsa_error.h"
#include "capture/alsa_pcm.h"

namespace auralith {
namespace {

// Opened non-blocking, so a PCM another program holds fails at once instead of stalling the
// caller. Such a busy PCM counts as one that does not open.
bool opens(const std::string& pcm_name, snd_pcm_stream_t stream) {
  snd_pcm_t* raw = nullptr;
  if (snd_pcm_open(&raw, pcm_name.c_str(), stream, SND_PCM_NONBLOCK) < 0) return false;
  snd_pcm_close(raw);
  return true;
}

bool opens_either_way(const std::string& pcm_name) {
  return opens(pcm_name, SND_PCM_STREAM_CAPTURE) || opens(pcm_name, SND_PCM_STREAM_PLAYBACK);
}

// The tests leave `params` as it is, so formats can be tried one after another; the caller must
// still set the one returned.
std::optional<snd_pcm_format_t> pick_format(snd_pcm_t* pcm, snd_pcm_hw_params_t* params) {
  for (snd_pcm_format_t f :
       {SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_U16_LE}) {
    if (snd_pcm_hw_params_test_format(pcm, params, f) == 0) return f;
  }
  for (int i = 0; i <= SND_PCM_FORMAT_LAST; ++i) {
    auto f = static_cast<snd_pcm_format_t>(i);
    // sample_format_of comes first, so the PCM is asked only about formats the rest of the program
    // can carry.
    if (sample_format_of(f) && snd_pcm_hw_params_test_format(pcm, params, f) == 0) return f;
  }
  return std::nullopt;
}

}  // namespace

Result<StreamFormat> AudioDevice::default_input_config() const {
  snd_pcm_t* raw = nullptr;
  int err = snd_pcm_open(&raw, pcm_name_.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (err < 0) {
    if (is_device_gone(err)) return fail(AppError(std::string(kDeviceGoneMessage)));
    return fail(backend_error("snd_pcm_open", err));
  }
  // From here on every return closes the PCM, including the failures below.
  PcmHandle pcm(raw);
  HwParams params = alloc_hw_params();
  if (!params) return fail(backend_error("snd_pcm_hw_params_malloc", -ENOMEM));
  // Starts from everything the PCM offers; each set call below removes what does not go with its
  // choice, which is why the later tests depend on the order.
  err = snd_pcm_hw_params_any(pcm.get(), params.get());
  if (err < 0) {
    if (is_device_gone(err)) return fail(AppError(std::string(kDeviceGoneMessage)));
    return fail(backend_error("snd_pcm_hw_params_any", err));
  }
  if (snd_pcm_hw_params_set_access(pcm.get(), params.get(), SND_PCM_ACCESS_RW_INTERLEAVED) < 0)
    return fail(AppError(std::string(kStreamTypeUnsupportedMessage)));

  std::optional<snd_pcm_format_t> format = pick_format(pcm.get(), params.get());
  if (!format || snd_pcm_hw_params_set_format(pcm.get(), params.get(), *format) < 0)
    return fail(AppError(std::string(kStreamTypeUnsupportedMessage)));

  unsigned channels = 0;
  // A device that takes 1 or 2 channels gives 2; one that takes only 4 to 8 gives 4, through the
  // minimum. The upper limit is there because StreamFormat receives the count as 16 bits.
  if (snd_pcm_hw_params_test_channels(pcm.get(), params.get(), 2) == 0) {
    channels = 2;
  } else if (snd_pcm_hw_params_test_channels(pcm.get(), params.get(), 1) == 0) {
    channels = 1;
  } else if (snd_pcm_hw_params_get_channels_min(params.get(), &channels) < 0 || channels == 0 ||
             channels > std::numeric_limits<uint16_t>::max()) {
    return fail(AppError(std::string(kStreamTypeUnsupportedMessage)));
  }
  // Fixed before the rate is looked at, so the rate found is one the device offers with this
  // channel count.
  if (snd_pcm_hw_params_set_channels(pcm.get(), params.get(), channels) < 0)
    return fail(AppError(std::string(kStreamTypeUnsupportedMessage)));

  unsigned rate = 0;
  int dir = 0;
  // The last argument 0 asks for exactly this rate. A device that offers only 8000 and 16000 fails
  // both tests and gets 16000 from the maximum.
  if (snd_pcm_hw_params_test_rate(pcm.get(), params.get(), 48000, 0) == 0) {
    rate = 48000;
  } else if (snd_pcm_hw_params_test_rate(pcm.get(), params.get(), 44100, 0) == 0) {
    rate = 44100;
  } else if (snd_pcm_hw_params_get_rate_max(params.get(), &rate, &dir) < 0 || rate == 0) {
    return fail(AppError(std::string(kStreamTypeUnsupportedMessage)));
  }
  // An open upper bound means the largest whole rate is one below it.
  if (dir < 0 && rate > 1) --rate;

  // pick_format returns its three preferred formats without asking sample_format_of, so this
  // dereference needs that mapping to know all three; the others were checked there.
  return StreamFormat{rate, static_cast<uint16_t>(channels), *sample_format_of(*format)};
}

std::shared_ptr<AudioDevice> default_input_device() {
  // libasound defines "default" in its system configuration; a configuration
  // without it (no ALSA setup at all) has no default device.
  snd_config_t* top = nullptr;
  // Holding a reference keeps the configuration tree alive during the search. `node` points into
  // that tree, so it must not be used after the unref.
  if (snd_config_update_ref(&top) < 0) return nullptr;
  snd_config_t* node = nullptr;
  bool defined = snd_config_search(top, "pcm.default", &node) == 0;
  snd_config_unref(top);
  if (!defined) return nullptr;
  return std::make_shared<AudioDevice>("default", "default");
}

namespace {

// A configuration that cannot be loaded counts as not defining the name, so named_input_device
// goes on to the cards.
bool pcm_defined(const std::string& name) {
  snd_config_t* top = nullptr;
  if (snd_config_update_ref(&top) < 0) return false;
  snd_config_t* node = nullptr;
  bool defined = snd_config_search(top, ("pcm." + name).c_str(), &node) == 0;
  snd_config_unref(top);
  return defined;
}

}  // namespace

// A PCM the configuration defines wins over a card of the same name. Card names must match
// exactly, and if two cards share a name the first in card order is taken.
AudioDevice named_input_device(const std::string& name) {
  if (name.find(':') != std::string::npos || pcm_defined(name)) return AudioDevice(name, name);
  // Starting from -1 asks for the first card; snd_card_next sets -1 again after the last one,
  // which ends the loop.
  int card = -1;
  while (snd_card_next(&card) == 0 && card >= 0) {
    snd_ctl_t* ctl = nullptr;
    if (snd_ctl_open(&ctl, fmt::format("hw:{}", card).c_str(), 0) < 0) continue;
    std::optional<std::string> id;
    snd_ctl_card_info_t* info = nullptr;
    if (snd_ctl_card_info_malloc(&info) == 0) {
      if (snd_ctl_card_info(ctl, info) == 0) {
        const char* n = snd_ctl_card_info_get_name(info);
        const char* i = snd_ctl_card_info_get_id(info);
        // Copied into a string because `i` points into `info`, which is freed just below.
        if (n != nullptr && i != nullptr && name == n) id = i;
      }
      snd_ctl_card_info_free(info);
    }
    snd_ctl_close(ctl);
    // By the card's id rather than its number: a card plugged in again may
    // come back under another number, and --reconnect reopens this name.
    if (id) return AudioDevice(fmt::format("plughw:CARD={},DEV=0", *id), name);
  }
  // No card matched either, so the name is passed on unchanged and any failure shows up when the
  // PCM is opened.
  return AudioDevice(name, name);
}

std::vector<AudioDevice> enumerate_devices() {
  std::vector<AudioDevice> devices;
  for (const char* name : {"default", "pipewire", "pulse", "jack", "oss"}) {
    if (opens_either_way(name)) devices.emplace_back(name, name);
  }
  int card = -1;
  while (snd_card_next(&card) == 0 && card >= 0) {
    snd_ctl_t* ctl = nullptr;
    if (snd_ctl_open(&ctl, fmt::format("hw:{}", card).c_str(), 0) < 0) continue;
    snd_ctl_card_info_t* info = nullptr;
    std::string card_name;
    // Separate from `card_name`, so a card whose name is an empty string still counts as having
    // one.
    bool named = false;
    if (snd_ctl_card_info_malloc(&info) == 0) {
      if (snd_ctl_card_info(ctl, info) == 0) {
        const char* n = snd_ctl_card_info_get_name(info);
        if (n != nullptr) {
          card_name = n;
          named = true;
        }
      }
      snd_ctl_card_info_free(info);
    }
    snd_ctl_close(ctl);
    if (!named) continue;
    std::string pcm_name = fmt::format("plughw:{}", card);
    if (opens_either_way(pcm_name)) devices.emplace_back(pcm_name, card_name);
  }
  return devices;
}

}  // namespace auralith
