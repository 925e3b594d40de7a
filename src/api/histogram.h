#pragma once
// Histogram: counts of observations per upper bound, with their sum, the shape
// Prometheus exposes as a histogram. Bounds are fixed when it is made, so an
// observation never allocates.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace auralith {

class Histogram {
 public:
  // Upper bounds in increasing order; the +Inf bucket is implicit.
  explicit Histogram(std::initializer_list<double> bounds);

  void observe(double value);

  const std::vector<double>& bounds() const { return bounds_; }
  // Observations <= bounds()[i], cumulative as exposed; the last entry is +Inf.
  uint64_t cumulative(size_t i) const;
  uint64_t count() const { return count_; }
  double sum() const { return sum_; }

 private:
  std::vector<double> bounds_;
  std::vector<uint64_t> counts_;  // per bucket, not cumulative; one more than bounds_
  uint64_t count_ = 0;
  double sum_ = 0.0;
};

}  // namespace auralith
