#pragma once
// `auralith read`: fetches a window of samples from the service and saves the
// body unchanged to a file.

#include <cstdint>

#include "cli/cli.h"
#include "client/http_client.h"
#include "core/result.h"

namespace auralith {

Status run_read(ReadArgs args);

// The fetch and save of run_read without its result line; returns the number
// of bytes saved.
Result<uint64_t> save_window(const ReadArgs& args, const HttpLimits& limits = {});

}  // namespace auralith
