#pragma once
// RingSaveOnThrow: the last chance of a ring when an exception (an allocation
// that failed, most likely) unwinds through serve. Declared right after the
// ring, it is destroyed after everything started later, and when it sees the
// exception go by it saves the ring as the ordinary end of a run would, with
// the Final line, before the entry point reports the failure. Without an
// exception it does nothing: the ordinary end saves.

#include <unistd.h>

#include <chrono>
#include <exception>
#include <string>

#include "core/run_facts.h"
#include "core/text.h"
#include "core/time_fields.h"
#include "core/write_all.h"
#include "ring/recorder.h"
#include "serve/final_line.h"
#include "serve/final_save.h"
#include "serve/rescue_file.h"

namespace auralith {

template <RingSampleType S>
class RingSaveOnThrow {
 public:
  // Both are borrowed and must outlive the guard.
  RingSaveOnThrow(const SharedRecorderPtr<S>& ring, const RunFacts& facts)
      : ring_(ring), facts_(facts), exceptions_(std::uncaught_exceptions()) {}
  RingSaveOnThrow(const RingSaveOnThrow&) = delete;
  RingSaveOnThrow& operator=(const RingSaveOnThrow&) = delete;

  ~RingSaveOnThrow() {
    if (std::uncaught_exceptions() <= exceptions_ || !ring_) return;
    try {
      save();
    } catch (...) {
      // Nothing more can be done for this ring; the first exception is the
      // one the entry point reports.
    }
  }

 private:
  void save() {
    // A ring whose lock was held when the exception began may be half
    // updated: reading it could go wrong in worse ways than losing it, so a
    // poisoned ring is not visited.
    (void)visit_whole_ring<S>(*ring_, [this](const Recorder<S>& ring) {
      const auto now = std::chrono::system_clock::now();
      SaveOutcome saved = save_ring<S>(ring, expand_time_fields(facts_.output, now), facts_.format,
                                       rescue_places_from_environment(), now);
      if (!saved.saved_to) return;
      RunFacts where = facts_;
      where.output = *saved.saved_to;
      const std::string line =
          escape_for_terminal(format_final_line(where, ring.counters()), STDOUT_FILENO) + "\n";
      (void)write_all(STDOUT_FILENO, line);  // the report that follows says what went wrong
    });
  }

  const SharedRecorderPtr<S>& ring_;
  const RunFacts& facts_;
  int exceptions_;
};

}  // namespace auralith
