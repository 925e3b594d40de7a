#include "client/read_command.h"

#include <fmt/format.h>

#include "client/base_url.h"
#include "client/output_file.h"
#include "client/stdout_line.h"
#include "core/text.h"

namespace auralith {

Result<uint64_t> save_window(const ReadArgs& args, const HttpLimits& limits) {
  if (args.count_samples == 0) {
    return fail(AppError("--count-samples must be greater than zero"));
  }
  OutputFile out(args.output);
  Result<long, HttpFailure> got = http_get(read_url(args), out, limits);
  if (!got.ok()) {
    HttpFailure f = std::move(got).error();
    switch (f.stage) {
      case HttpStage::Request: return fail(std::move(f.error).context("failed to reach recorder service"));
      case HttpStage::Status: return fail(std::move(f.error).context("recorder service returned an error"));
      case HttpStage::Body: return fail(std::move(f.error).context("failed to read recorder response body"));
      case HttpStage::Sink: return fail(std::move(f.error));
    }
  }
  if (Status done = out.commit(); !done.ok()) return fail(std::move(done).error());
  return out.bytes_written();
}

Status run_read(ReadArgs args) {
  Result<uint64_t> saved = save_window(args);
  if (!saved.ok()) return fail(std::move(saved).error());
  return write_result_line(fmt::format("saved {} bytes to {}", *saved, lossy_utf8(args.output)));
}

}  // namespace auralith
