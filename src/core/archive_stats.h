#pragma once
// ArchiveStats: what the archiver thread tells the rest of the run about
// itself (the metrics, the dashboard), as relaxed atomics: each reader wants
// a recent value of each figure, never a consistent set, so no lock is
// shared with the thread that writes them to disk.

#include <atomic>
#include <cstdint>

namespace auralith {

struct ArchiveStats {
  std::atomic<uint64_t> segments{0};      // segments written by this run
  std::atomic<uint64_t> bytes{0};         // their bytes on disk
  std::atomic<uint64_t> removed{0};       // segments retention removed
  std::atomic<uint64_t> errors{0};        // failed writes, syncs or catalogue updates
  std::atomic<uint64_t> lag_samples{0};   // recorded but not yet in a closed segment
  std::atomic<uint64_t> lost_samples{0};  // overwritten in the ring before they were archived
  std::atomic<bool> stopped{false};       // the disk failed; waiting to resume
  // The whole catalogue, every run's segments, as of the last segment or
  // retention pass: how far back a reader can reach.
  std::atomic<uint64_t> catalogued_segments{0};
  std::atomic<uint64_t> catalogued_bytes{0};
  std::atomic<int64_t> oldest_ns{0};  // the oldest segment's first sample; with segments > 0
  // The catalogue's id of this run, whose positions the ring holds; set
  // before the archiver starts, so readers of the archive can find them.
  std::atomic<int64_t> run{0};
};

}  // namespace auralith
