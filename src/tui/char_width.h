#pragma once
// How many terminal cells a code point takes: 0 for combining marks and other
// zero-width characters, 2 for East Asian wide and emoji, 1 otherwise. The
// box-drawing and block characters the widgets use are one cell each.

namespace auralith::tui {

int char_width(char32_t cp);

// Control characters (C0, DEL, C1) must never reach the terminal as they are:
// they would move the cursor or start escape sequences.
inline bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp < 0xa0); }

// Decodes one UTF-8 sequence at the start of `s` (advancing it). Ill-formed
// bytes decode as U+FFFD, one per maximal invalid subpart.
char32_t next_code_point(const char*& s, const char* end);

}  // namespace auralith::tui
