#pragma once
// `auralith read`: fetches a window of samples from the service and saves the
// body unchanged to a file. Only a 200 answer of the media type asked for and
// of exactly the window's length counts; the length is worked out from the
// service's status document and the count asked for, or, for a window named
// by seconds, clock time or position, the count the answer says it holds. A
// FLAC answer, whose length nobody knows in advance, counts when it arrives
// whole by its framing.

#include <cstdint>

#include "cli/cli.h"
#include "client/http_client.h"
#include "core/result.h"

namespace auralith {

Status run_read(ReadArgs args);

// The checks of run_read's options made before anything is sent: a count or
// a length of zero, and a --to earlier than --from.
Status check_read_args(const ReadArgs& args);

// The fetch and save of run_read without its result line; returns the number
// of bytes saved. `options` carries the limits and the token of both requests.
Result<uint64_t> save_window(const ReadArgs& args, const HttpRequestOptions& options = {});

}  // namespace auralith
