#pragma once
// StreamFormat: the rate, channel count and sample format of one audio
// stream. The three travel together from the device that chose them through
// the ring to every reader and writer of the run, so they are one value.

#include <cstdint>
#include <string_view>

namespace auralith {

// Sample formats an input device may deliver; only those with a ring sample
// type (ring/sample_traits.h) can be recorded.
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// Upper-case name used in messages: "I16", "F32", ...
std::string_view sample_format_name(SampleFormat f);

struct StreamFormat {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  SampleFormat sample_format = SampleFormat::I16;

  bool operator==(const StreamFormat&) const = default;
};

}  // namespace auralith
