/*
 * Sorts each observation into one bucket and sums the buckets only when a cumulative figure is
 * read.
 */
#include "api/histogram.h"

#include <algorithm>

namespace auralith {

Histogram::Histogram(std::initializer_list<double> bounds)
    : bounds_(bounds), counts_(bounds.size() + 1, 0) {}

void Histogram::observe(double value) {
  // The first bound >= value; NaN lands in +Inf.
  const auto it = std::lower_bound(bounds_.begin(), bounds_.end(), value);
  // With bounds 1 and 5, a value of 5 goes to slot 1 and 7 to slot 2, the +Inf one.
  ++counts_[static_cast<size_t>(it - bounds_.begin())];
  ++count_;
  sum_ += value;
}

uint64_t Histogram::cumulative(size_t i) const {
  uint64_t total = 0;
  for (size_t k = 0; k <= i && k < counts_.size(); ++k) total += counts_[k];
  return total;
}

}  // namespace auralith
