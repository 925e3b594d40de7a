#pragma once
// The width help pages are laid out for.

#include <cstddef>

namespace auralith {

// Pages that go to a file or a pipe get this many columns.
inline constexpr size_t kDefaultHelpWidth = 100;

// The terminal's column count when standard output is a terminal that reports
// one, else kDefaultHelpWidth.
size_t help_width_for_stdout();

}  // namespace auralith
