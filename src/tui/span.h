#pragma once
// Styled text: a span is a run of UTF-8 text in one style; a line is a row of spans.

#include <string>
#include <vector>

#include "tui/style.h"

namespace auralith::tui {

struct Span {
  std::string text;
  Style style;
};

using Line = std::vector<Span>;

}  // namespace auralith::tui
