#pragma once
// The result line of a client command. Written to standard output in one
// piece; a stdout that cannot take it (a closed pipe, a full disk) is a
// failure of the command rather than a silent loss or a fatal signal. The line
// carries text from outside (paths, the service's fields), so a terminal gets
// its control characters escaped.

#include <string_view>

#include "core/result.h"

namespace auralith {

// Writes `line` and a newline to `fd` (standard output, or standard error when
// the command's output file is standard output itself). Fails with "failed to write to standard
// output" and the OS error.
Status write_result_line(std::string_view line, int fd = 1);

// Refuses to send audio to standard output when it is a terminal, which would
// show it as garbage and take its bytes as escape sequences: "standard output
// is a terminal: redirect it (-o - > FILE, or a pipe) or name a file with -o".
Status refuse_audio_on_terminal();

}  // namespace auralith
