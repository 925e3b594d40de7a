#pragma once
// auralith clip: asks the service to keep a clip of the last --before
// seconds and the next --after ones (POST /clips) and prints
// "clip ID pending, to be saved to PATH" or "clip ID saved to PATH"; with
// --wait it first waits (asking GET /clips) until the clip is saved, and
// fails with "clip ID was not saved: REASON" once it has failed.

#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "core/result.h"

namespace auralith {

// The URL of the POST for `args`, every byte outside the unreserved
// characters percent-encoded.
std::string clip_url(const ClipArgs& args);

struct ClipAnswer {
  uint64_t id = 0;
  bool saved = false;
  std::string path;
  // A failed clip: why its file could not be written.
  std::optional<std::string> failure;
};

// The clip in a POST answer, or why it is none.
Result<ClipAnswer> parse_clip_answer(std::string_view answer);
// The clip `id` in a GET /clips answer; none when it is not listed.
Result<std::optional<ClipAnswer>> find_clip(std::string_view list, uint64_t id);

Status run_clip(ClipArgs args);

}  // namespace auralith
