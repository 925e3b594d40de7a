#pragma once
// Text helpers shared by several subsystems.

#include <string>
#include <string_view>

namespace auralith {

// Bytes shown as text: every ill-formed UTF-8 sequence becomes U+FFFD (one per
// maximal invalid subpart), the way paths and other raw bytes are displayed.
std::string lossy_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

}  // namespace auralith
