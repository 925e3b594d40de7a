#pragma once
// The width help pages are laid out for.

#include <cstddef>

namespace auralith {

// The terminal's column count when standard output is a terminal that reports
// one, else 100 (pages that go to a file or a pipe).
size_t help_width_for_stdout();

}  // namespace auralith
