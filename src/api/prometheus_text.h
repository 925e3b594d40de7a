#pragma once
// PrometheusText: writes metrics in the Prometheus text exposition format,
// version 0.0.4: a "# HELP" and a "# TYPE" line per metric family, then its
// samples, one per line, labels escaped as the format requires. The caller
// names things; this only gets the syntax right.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "api/histogram.h"

namespace auralith {

inline constexpr std::string_view kPrometheusContentType =
    "text/plain; version=0.0.4; charset=utf-8";

enum class MetricType { Counter, Gauge, Histogram };

struct MetricLabel {
  std::string_view name;
  std::string_view value;
};

using MetricLabels = std::initializer_list<MetricLabel>;

class PrometheusText {
 public:
  // Starts a family; the samples that follow belong to it.
  void family(std::string_view name, MetricType type, std::string_view help);

  // One sample of the current family (`name` may carry a suffix such as
  // _bucket). Integers are written exactly, doubles as the shortest text
  // that reads back the same, with +Inf, -Inf and NaN spelled as the format
  // wants.
  void sample(std::string_view name, MetricLabels labels, uint64_t value);
  void sample(std::string_view name, MetricLabels labels, double value);

  // A whole histogram family: buckets (with le), _sum and _count.
  void histogram(std::string_view name, std::string_view help, const Histogram& h);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void sample_prefix(std::string_view name, MetricLabels labels, const MetricLabel* extra);

  std::string out_;
};

// A double as the exposition format writes it.
std::string prometheus_number(double value);

}  // namespace auralith
