#pragma once
// Owned ALSA handles and the mapping between our sample formats and ALSA's.

#include <alsa/asoundlib.h>

#include <memory>
#include <optional>

#include "core/stream_format.h"

namespace auralith {

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsFree {
  void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

// Null when out of memory.
HwParams alloc_hw_params();

// Little-endian ALSA formats that carry one of our sample formats, in ALSA's
// own order; the others (big-endian, packed 24-bit, compressed) are not used.
std::optional<SampleFormat> sample_format_of(snd_pcm_format_t f);
std::optional<snd_pcm_format_t> alsa_format_of(SampleFormat f);

}  // namespace auralith
