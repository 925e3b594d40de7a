/*
 * Carries out one archive command and reports on standard output. run_archive picks the path: a
 * rebuild goes to run_rebuild, a check collects faults, and any other action lists segments
 * between two optional times. Each path gathers its whole report in one string before handing it
 * to print, so when the archive call itself fails, its error is returned and nothing is printed.
 */
#include "serve/archive_command.h"

#include <unistd.h>

#include <fmt/format.h>

#include "archive/archive_rebuild.h"
#include "archive/archive_tools.h"
#include "core/text.h"
#include "core/wall_time.h"
#include "core/write_all.h"

namespace auralith {

namespace {

Status print(const std::string& text) {
  if (Result<void, int> written = write_all(STDOUT_FILENO, text); !written.ok()) {
    return fail(
        AppError::from_errno(written.error()).context("failed to write the archive report"));
  }
  return {};
}

// A text that does not parse gives the same empty result as an absent one, so the caller cannot
// tell them apart; only the earlier grammar check keeps a bad time from passing unnoticed.
std::optional<UnixNanos> time_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  Result<UnixNanos> t = parse_time_point(*text);  // checked by the grammar
  return t ? std::optional<UnixNanos>(*t) : std::nullopt;
}

Status run_rebuild(const std::string& dir) {
  Result<RebuildReport> report = rebuild_archive_catalogue(dir);
  if (!report) return fail(std::move(report).error());
  auto plural = [](uint64_t n) { return n == 1 ? "" : "s"; };
  std::vector<std::string> lines;
  for (const std::string& r : report->restored) lines.push_back("put back: " + r);
  lines.insert(lines.end(), report->left_out.begin(), report->left_out.end());
  std::string said =
      fmt::format("rebuilt the catalogue of {} from {} segment{} in {} run{}, with {} gap row{}",
                  lossy_utf8(dir), report->segments, plural(report->segments), report->runs,
                  plural(report->runs), report->gaps, plural(report->gaps));
  if (report->derived > 0) {
    said += fmt::format(
        "; {} segment{} had no facts in a summary: runs, positions and times derived from "
        "names and headers",
        report->derived, plural(report->derived));
  }
  said += report->set_aside
              ? fmt::format("; the old catalogue is now {}", lossy_utf8(*report->set_aside))
              : std::string("; there was no catalogue before");
  lines.push_back(std::move(said));
  // Relies on left_out counting the moved files too: 5 left out with 2 moved leaves 3 in place.
  // The sizes are unsigned, so more moved than left out would wrap to a huge number.
  const size_t kept = report->left_out.size() - report->moved.size();
  if (!report->moved.empty()) {
    lines.push_back(fmt::format(
        "{} file{} named like segments moved into {}/{}, where a service does not look",
        report->moved.size(), plural(report->moved.size()), lossy_utf8(dir), kLeftOutFolder));
  }
  if (kept > 0) {
    lines.push_back(fmt::format("{} file{} left out and left in place", kept, plural(kept)));
  }
  std::string text;
  // The newline is added after escaping, so it stays a real line break while one inside a file
  // name cannot split the report.
  for (const std::string& line : lines) text += escape_control_characters(line) + "\n";
  return print(text);
}

}  // namespace

Status run_archive(ArchiveArgs args) {
  if (args.action == ArchiveAction::Rebuild) return run_rebuild(args.dir);
  if (args.action == ArchiveAction::Check) {
    Result<std::vector<std::string>> faults = check_archive(args.dir);
    if (!faults) return fail(std::move(faults).error());
    std::string text;
    for (const std::string& fault : *faults) text += escape_control_characters(fault) + "\n";
    // Faults are printed before the command fails, so the details come out along with the error. A
    // failed write is returned first and hides the fault count.
    if (Status printed = print(text); !printed) return printed;
    if (!faults->empty()) {
      return fail(AppError(fmt::format("archive {} has {} fault{}", lossy_utf8(args.dir),
                                       faults->size(), faults->size() == 1 ? "" : "s")));
    }
    return {};
  }
  Result<std::vector<SegmentRecord>> segments =
      list_archive(args.dir, time_of(args.from), time_of(args.to));
  if (!segments) return fail(std::move(segments).error());
  std::string text;
  for (const SegmentRecord& s : *segments)
    text += escape_control_characters(segment_line(s)) + "\n";
  return print(text);
}

}  // namespace auralith
