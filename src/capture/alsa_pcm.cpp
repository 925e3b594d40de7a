/*
 * Allocates ALSA hardware parameters and translates sample formats between ALSA and this program.
 * The two switches mirror each other over nine formats, so a format added to one belongs in the
 * other too.
 */
#include "capture/alsa_pcm.h"

namespace auralith {

// A failed allocation comes back as an empty HwParams, to be tested before use.
HwParams alloc_hw_params() {
  snd_pcm_hw_params_t* p = nullptr;
  if (snd_pcm_hw_params_malloc(&p) < 0) return nullptr;
  return HwParams(p);
}

// Big-endian, packed 24-bit and other formats without a counterpart here give nullopt.
std::optional<SampleFormat> sample_format_of(snd_pcm_format_t f) {
  switch (f) {
    case SND_PCM_FORMAT_S8:
      return SampleFormat::I8;
    case SND_PCM_FORMAT_U8:
      return SampleFormat::U8;
    case SND_PCM_FORMAT_S16_LE:
      return SampleFormat::I16;
    case SND_PCM_FORMAT_U16_LE:
      return SampleFormat::U16;
    // ALSA's S24_LE keeps 24 bits in a four-byte word, unlike the packed S24_3LE.
    case SND_PCM_FORMAT_S24_LE:
      return SampleFormat::I24;
    case SND_PCM_FORMAT_S32_LE:
      return SampleFormat::I32;
    case SND_PCM_FORMAT_U32_LE:
      return SampleFormat::U32;
    case SND_PCM_FORMAT_FLOAT_LE:
      return SampleFormat::F32;
    case SND_PCM_FORMAT_FLOAT64_LE:
      return SampleFormat::F64;
    default:
      return std::nullopt;
  }
}

std::optional<snd_pcm_format_t> alsa_format_of(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
      return SND_PCM_FORMAT_S8;
    case SampleFormat::U8:
      return SND_PCM_FORMAT_U8;
    case SampleFormat::I16:
      return SND_PCM_FORMAT_S16_LE;
    case SampleFormat::U16:
      return SND_PCM_FORMAT_U16_LE;
    case SampleFormat::I24:
      return SND_PCM_FORMAT_S24_LE;
    case SampleFormat::I32:
      return SND_PCM_FORMAT_S32_LE;
    case SampleFormat::U32:
      return SND_PCM_FORMAT_U32_LE;
    case SampleFormat::F32:
      return SND_PCM_FORMAT_FLOAT_LE;
    case SampleFormat::F64:
      return SND_PCM_FORMAT_FLOAT64_LE;
    // ALSA has no 64-bit integer format to offer for these.
    case SampleFormat::I64:
    case SampleFormat::U64:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace auralith
