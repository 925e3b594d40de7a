#pragma once
// Text helpers shared by several subsystems.

#include <string>
#include <string_view>

namespace auralith {

// Bytes shown as text: every ill-formed UTF-8 sequence becomes U+FFFD (one per
// maximal invalid subpart), the way paths and other raw bytes are displayed.
std::string lossy_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Text from outside (a device name, a path, a field of a document) made safe
// for a terminal: C0 controls and DEL become "\xHH", C1 controls (U+0080 to
// U+009F) "\u{HH}", so no escape sequence reaches the terminal raw. Everything
// else, ill-formed bytes included, passes unchanged.
std::string escape_control_characters(std::string_view text);

// The same, applied only when `fd` is a terminal: pipes and files get the
// bytes as they are.
std::string escape_for_terminal(std::string_view text, int fd);

}  // namespace auralith
