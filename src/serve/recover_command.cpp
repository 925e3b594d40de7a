/*
 * Saves the ring's audio first, then completes the pending clips, and gathers the final line and
 * one line per clip into a single text. Printing comes last, so a failing step returns its error
 * with nothing printed.
 */
#include "serve/recover_command.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "clips/clip_recovery.h"
#include "readers/ring_file_recovery.h"
#include "serve/final_line.h"

namespace auralith {

Status run_recover(RecoverArgs args) {
  Result<RecoveredRing> saved = recover_ring_file(args.ring_file, args.output);
  if (!saved) return fail(std::move(saved).error());
  RunFacts facts;
  facts.source_label = saved->source_label;
  facts.format = saved->format;
  facts.output = saved->output;
  std::string line = format_final_line(facts, saved->counters) + "\n";
  // The clips the service had pending, from the same samples.
  Result<std::vector<std::string>> clips = complete_pending_clips_at(args.ring_file);
  if (!clips) return fail(std::move(clips).error());
  for (const std::string& clip : *clips) line += clip + "\n";
  // The flush belongs to the check: fwrite may only fill stdio's buffer, and a write error then
  // shows at the flush.
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    return fail(AppError::from_errno(errno).context("failed to print the final line"));
  }
  return {};
}

}  // namespace auralith
