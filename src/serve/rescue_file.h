#pragma once
// Where the recording goes when the final save cannot write the output (the
// disk filled up during the run, the directory went away, a file size limit):
// a fresh file, private to the user (0600), in the user's state directory, so
// an hour of audio is never dropped for want of one path. The places are read from the environment
// once and passed in, so tests choose them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_replacement.h"

namespace auralith {

struct RescuePlaces {
  std::optional<std::string> xdg_state_home;  // $XDG_STATE_HOME
  std::optional<std::string> home;            // $HOME
  std::optional<std::string> tmpdir;          // $TMPDIR
};

RescuePlaces rescue_places_from_environment();

// The directories to try, in order, each once: $XDG_STATE_HOME/auralith (an
// absolute value only, as relative ones are to be ignored), then
// $HOME/.local/state/auralith (so a state directory that cannot be written
// falls through to the usual one), then the temporary directory ($TMPDIR,
// else /tmp), which often lies on another file system than a full disk.
std::vector<std::string> rescue_directories(const RescuePlaces& places);

// "{stem}-rescued-{YYYYMMDD}T{HHMMSS}Z.wav": the output's file name without
// its ".wav" ending, and the UTC time.
std::string rescue_file_name(std::string_view output, std::chrono::system_clock::time_point when);

// Creates `dir` with any missing parents, private to the user (0700) as a
// state directory should be. An existing directory is fine.
OsStatus make_directories(const std::string& dir);

}  // namespace auralith
