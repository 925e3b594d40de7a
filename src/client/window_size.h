#pragma once
// The exact size of the answer to a read, known before the read is sent: the
// service's status document tells the sample format and channel count, and
// those fix the WAV header and the bytes per sample. The read command takes
// nothing else as success, so a page, a redirect or a truncated or endless
// body never ends up in the output file. A FLAC body has no length known in
// advance; the same status tells whether FLAC can carry the stream at all.

#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "core/slice_format.h"
#include "status/status_payload.h"

namespace auralith {

// Body bytes of a window of `count_samples` samples in `format` (WAV or raw:
// a FLAC body's length is known only once it is encoded), for the stream
// described by `status`. Fails for a sample format this client does
// not know. A size beyond 64 bits saturates: no body can match it.
Result<uint64_t> expected_window_bytes(const StatusPayload& status, uint64_t count_samples,
                                       SliceFormat format);

// Why the service cannot send the stream `status` describes as FLAC (float
// samples, more than 8 channels), or success.
Status check_flac_window(const StatusPayload& status);

}  // namespace auralith
