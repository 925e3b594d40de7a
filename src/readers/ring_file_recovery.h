#pragma once
// Saving the audio a ring file holds after its writer stopped without saving
// it (a crash, a kill, a power cut): the samples go to a WAV file with exactly
// the bytes the writer's own final save would have written, and only once
// that file is complete is the ring file marked saved.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/stream_format.h"
#include "ring/ring_file.h"
#include "timeline/ring_counters.h"

namespace auralith {

// What was saved, for the summary line.
struct RecoveredRing {
  std::string source_label;
  RingCounters counters;  // len: the samples saved
  StreamFormat format;
  std::string output;  // raw path bytes
};

// Opens the ring file at `ring_path` (which must exist), checks it whole, and
// saves it to `output`, or when none is given to a new
// "capture-recovered-<UTC time>.wav" in the current directory. Nothing is
// written when the file is not a usable ring file or holds no samples.
Result<RecoveredRing> recover_ring_file(const std::string& ring_path,
                                        const std::optional<std::string>& output);

// Saves the ring `file` holds (mapped for recovery, `file.header()` checked)
// to `output`, with the marks kept beside it (mark_file.h) that lie in the
// samples saved, then marks the file saved.
Result<RecoveredRing> save_ring_file(RingFile& file, const std::string& output);

// The same, to a new file claimed by claim_recovered_path(beside, now). A
// failure before the WAV is complete takes the claimed name back.
Result<RecoveredRing> save_ring_file_beside(RingFile& file, std::string_view beside,
                                            std::chrono::system_clock::time_point now);

// "<dir>/<stem>-recovered-YYYYMMDDTHHMMSSZ.wav" beside `output` (whose own
// extension, if any, is left out: the file is a WAV); "-2", "-3", ... are
// added before ".wav" when such a name is taken. The name is claimed by creating the
// file empty and private to the user (0600), so it never replaces a file.
Result<std::string> claim_recovered_path(std::string_view output,
                                         std::chrono::system_clock::time_point now);

// The first candidate name claim_recovered_path tries.
std::string recovered_path(std::string_view output, std::chrono::system_clock::time_point now);

}  // namespace auralith
