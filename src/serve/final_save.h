#pragma once
// The final save of a run: the whole ring to the output file, and when that
// fails with audio in the ring, to a rescue file instead, so that the audio
// outlives the failure. Serve prints the Final line for whichever file holds
// the audio and then reports the failure.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/stream_format.h"
#include "ring/recorder.h"
#include "serve/rescue_file.h"
#include "timeline/mark_store.h"

namespace auralith {

struct SaveOutcome {
  // The file that now holds the ring: the output, a rescue file, or none.
  std::optional<std::string> saved_to;
  // Success only when the output itself was written. After a rescue:
  // "failed to write WAV file at {}; the recording was saved to {} instead"
  // with the system's error as cause; when no rescue file could be written
  // either, the output's failure with the places tried added to it.
  Status status;
};

// Removes the temporary files that saves which never finished (a process
// killed mid-save) left beside `output` and in the rescue directories, and
// says what went, one line each: "removed {path} ({n} bytes), left by a
// save that did not finish". A file a live writer holds stays (see
// remove_stale_temporaries).
std::vector<std::string> remove_stale_save_files(const std::string& output,
                                                 const RescuePlaces& places);

template <RingSampleType S>
SaveOutcome save_ring(const Recorder<S>& ring, const std::string& output,
                      const StreamFormat& format, const RescuePlaces& places,
                      std::chrono::system_clock::time_point now, std::span<const Mark> marks = {});

}  // namespace auralith
