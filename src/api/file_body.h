#pragma once
// A file sent as a response body, a piece at a time, so a clip of an hour
// goes out without being held in memory. The file is opened when the body is
// made: a file deleted while it is sent is still sent whole.

#include <memory>
#include <string>
#include <vector>

#include "core/body_source.h"
#include "core/result.h"

namespace auralith {

// Fails with the system's error for a file that cannot be opened.
Result<std::unique_ptr<BodySource>> open_file_body(const std::string& path);

}  // namespace auralith
