#include "serve/serve_options.h"

namespace auralith {

Status check_serve_options(const ServeArgs& args) {
  // `<= 0` rather than `!(x > 0)`: NaN passes here on purpose.
  if (args.ring_minutes <= 0.0f) {
    return fail(AppError("--ring-minutes must be greater than zero"));
  }
  if (args.run_seconds && *args.run_seconds <= 0.0f) {
    return fail(AppError("--run-seconds must be greater than zero"));
  }
  if (args.status_ms == 0) {
    return fail(AppError("--status-ms must be greater than zero"));
  }
  if (args.fallback_sample_rate == 0) {
    return fail(AppError("--fallback-sample-rate must be greater than zero"));
  }
  if (args.fallback_channels == 0) {
    return fail(AppError("--fallback-channels must be greater than zero"));
  }
  if (args.response_memory_mib && *args.response_memory_mib == 0) {
    return fail(AppError("--response-memory-mib must be greater than zero"));
  }
  if (args.ring_sync_seconds == 0) {
    return fail(AppError("--ring-sync-seconds must be greater than zero"));
  }
  if (args.archive_segment_seconds == 0) {
    return fail(AppError("--archive-segment-seconds must be greater than zero"));
  }
  return {};
}

}  // namespace auralith
