/*
 * Builds the Prometheus text format in out_, line by line. family opens a metric with its HELP and
 * TYPE lines, and a sample line is the name and labels from sample_prefix followed by a value. The
 * caller must open a metric before writing its samples; histogram is composed of the same pieces
 * and opens its own.
 */
#include "api/prometheus_text.h"

#include <cmath>

#include <fmt/format.h>

namespace auralith {

namespace {

std::string_view type_word(MetricType type) {
  switch (type) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Gauge:
      return "gauge";
    case MetricType::Histogram:
      return "histogram";
  }
  return "untyped";
}

// HELP text escapes backslash and line feed; label values also the quote.
void append_escaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string prometheus_number(double value) {
  // Spelled out because fmt would write nan and inf, while the format's own spellings are NaN,
  // +Inf and -Inf.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

void PrometheusText::family(std::string_view name, MetricType type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  append_escaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type_word(type);
  out_ += '\n';
}

void PrometheusText::sample_prefix(std::string_view name, MetricLabels labels,
                                   const MetricLabel* extra) {
  out_ += name;
  // Without labels the braces are left out and the name is followed directly by the space before
  // the value.
  if (labels.size() == 0 && extra == nullptr) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  bool first = true;
  auto label = [&](const MetricLabel& l) {
    if (!first) out_ += ',';
    first = false;
    out_ += l.name;
    out_ += "=\"";
    append_escaped(out_, l.value, true);
    out_ += '"';
  };
  for (const MetricLabel& l : labels) label(l);
  // The extra label comes last and lets histogram add le without building a label list.
  if (extra != nullptr) label(*extra);
  out_ += "} ";
}

void PrometheusText::sample(std::string_view name, MetricLabels labels, uint64_t value) {
  sample_prefix(name, labels, nullptr);
  fmt::format_to(std::back_inserter(out_), "{}\n", value);
}

void PrometheusText::sample(std::string_view name, MetricLabels labels, double value) {
  sample_prefix(name, labels, nullptr);
  out_ += prometheus_number(value);
  out_ += '\n';
}

void PrometheusText::histogram(std::string_view name, std::string_view help, const Histogram& h) {
  family(name, MetricType::Histogram, help);
  const std::string bucket = std::string(name) + "_bucket";
  const auto& bounds = h.bounds();
  // Runs one step past the bounds to write the +Inf bucket, whose figure equals count(). Bucket
  // counts of 2, 0 and 3 over two bounds come out as 2, 2 and 5.
  for (size_t i = 0; i <= bounds.size(); ++i) {
    const std::string le = i < bounds.size() ? prometheus_number(bounds[i]) : "+Inf";
    const MetricLabel l{"le", le};
    sample_prefix(bucket, {}, &l);
    fmt::format_to(std::back_inserter(out_), "{}\n", h.cumulative(i));
  }
  sample(std::string(name) + "_sum", {}, h.sum());
  sample(std::string(name) + "_count", {}, h.count());
}

}  // namespace auralith
