#include "serve/archive_command.h"

#include <unistd.h>

#include <fmt/format.h>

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

std::optional<UnixNanos> time_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  Result<UnixNanos> t = parse_time_point(*text);  // checked by the grammar
  return t ? std::optional<UnixNanos>(*t) : std::nullopt;
}

}  // namespace

Status run_archive(ArchiveArgs args) {
  if (args.action == ArchiveAction::Check) {
    Result<std::vector<std::string>> faults = check_archive(args.dir);
    if (!faults) return fail(std::move(faults).error());
    std::string text;
    for (const std::string& fault : *faults) text += escape_control_characters(fault) + "\n";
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
