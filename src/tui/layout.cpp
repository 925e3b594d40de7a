/*
 * Turns constraints into cell counts along one axis, then lays the parts end to end. solve works
 * out the counts, and split places them, with each part keeping the area's full extent across the
 * direction. If the constraints ask for too much, or Min parts take up the spare cells, the counts
 * add up to the total exactly.
 */
#include "tui/layout.h"

#include <algorithm>
#include <numeric>

namespace auralith::tui {

namespace {

std::vector<uint32_t> solve(uint32_t total, const std::vector<Constraint>& constraints) {
  std::vector<uint32_t> sizes;
  sizes.reserve(constraints.size());
  for (const auto& c : constraints) {
    if (c.kind == Constraint::Kind::Percentage) {
      // Adding 50 rounds a half up: 50 percent of 5 is (250 + 50) / 100 = 3.
      sizes.push_back(static_cast<uint32_t>((uint64_t{total} * c.value + 50) / 100));
    } else {
      sizes.push_back(c.value);
    }
  }
  uint64_t wanted = std::accumulate(sizes.begin(), sizes.end(), uint64_t{0});
  if (wanted > total) {
    // Shrink in proportion; hand the cells lost to rounding down to the parts
    // with the largest remainders (the earlier one on a tie).
    std::vector<uint64_t> remainders(sizes.size());
    // Three parts asking for 10 each out of 20 get 200 / 30 = 6, remainder 20; the 2 cells still
    // missing go to the first two, giving 7, 7 and 6.
    uint64_t given = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      uint64_t scaled = uint64_t{sizes[i]} * total;
      remainders[i] = scaled % wanted;
      sizes[i] = static_cast<uint32_t>(scaled / wanted);
      given += sizes[i];
    }
    std::vector<size_t> order(sizes.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return remainders[a] > remainders[b]; });
    // One pass is enough, since each part lost less than one whole cell to rounding.
    for (size_t i = 0; given < total && i < order.size(); ++i, ++given) ++sizes[order[i]];
  } else if (wanted < total) {
    size_t mins = std::count_if(constraints.begin(), constraints.end(), [](const Constraint& c) {
      return c.kind == Constraint::Kind::Min;
    });
    if (mins > 0) {
      uint64_t spare = total - wanted;
      // With 5 spare cells and 2 Min parts, each is 2 and odd is 1, so they grow by 3 and 2.
      uint64_t each = spare / mins;
      uint64_t odd = spare % mins;
      for (size_t i = 0; i < constraints.size(); ++i) {
        if (constraints[i].kind != Constraint::Kind::Min) continue;
        sizes[i] += static_cast<uint32_t>(each + (odd > 0 ? 1 : 0));
        if (odd > 0) --odd;
      }
    }
  }
  return sizes;
}

}  // namespace

std::vector<Rect> split(Rect area, Direction direction,
                        const std::vector<Constraint>& constraints) {
  bool vertical = direction == Direction::Vertical;
  std::vector<uint32_t> sizes = solve(vertical ? area.height : area.width, constraints);
  std::vector<Rect> parts;
  parts.reserve(sizes.size());
  uint32_t pos = vertical ? area.y : area.x;
  for (uint32_t s : sizes) {
    Rect r = area;
    if (vertical) {
      r.y = static_cast<uint16_t>(pos);
      r.height = static_cast<uint16_t>(s);
    } else {
      r.x = static_cast<uint16_t>(pos);
      r.width = static_cast<uint16_t>(s);
    }
    parts.push_back(r);
    pos += s;
  }
  return parts;
}

}  // namespace auralith::tui
