#pragma once
// The exact size of the answer to a read, known before the read is sent: the
// service's status document tells the sample format and channel count, and
// those fix the WAV header and the bytes per sample. The read command takes
// nothing else as success, so a page, a redirect or a truncated or endless
// body never ends up in the output file.

#include <cstdint>
#include <string_view>

#include "status/status_payload.h"
#include "core/result.h"
#include "core/slice_format.h"

namespace auralith {

// The media type the service answers `format` with.
std::string_view slice_media_type(SliceFormat format);

// Body bytes of a window of `count_samples` samples in `format`, for the
// stream described by `status`. Fails for a sample format this client does
// not know. A size beyond 64 bits saturates: no body can match it.
Result<uint64_t> expected_window_bytes(const StatusPayload& status, uint64_t count_samples,
                                       SliceFormat format);

}  // namespace auralith
