#pragma once
// RunFacts: what stays fixed for the whole of a serve run once its source is
// chosen and its ring sized. Built once by serve and handed whole to the API
// thread and the dashboard loop, so a new fact is added in one place.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/archive_stats.h"
#include "core/stream_format.h"
#include "core/wall_time.h"

namespace auralith {

struct RunFacts {
  std::string source_label;   // "mic:{name}" or "silence-fallback"
  std::string source_detail;  // the longer line the dashboard shows
  StreamFormat format;
  std::string format_label;  // the ring's sample type: "f32", "i16" or "u16"
  uint64_t ring_bytes = 0;
  std::string output;        // raw path bytes of the WAV written at the end
  std::string listen;        // the API's listen address as typed
  uint64_t status_ms = 125;  // how often the dashboard, and the web page, refresh
  UnixNanos started_at = 0;  // wall-clock time the service started
  // Said once to the user at start-up, e.g. where audio left unsaved in the
  // ring file by an earlier run went.
  std::vector<std::string> notices{};
  // The archiver's figures, when the run keeps an archive (serve --archive).
  std::shared_ptr<const ArchiveStats> archive = nullptr;
  std::string archive_dir{};  // raw path bytes; with `archive`
};

}  // namespace auralith
