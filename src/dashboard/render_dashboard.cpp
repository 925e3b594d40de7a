/*
 * Draws one dashboard picture from a copied frame of data. It first derives the figures that
 * several panels share, then splits the screen into nested rectangles, and finally fills each
 * panel by drawing a block and rendering a widget into the inner area that the block returns.
 * Nothing is kept between calls, so each picture depends only on its arguments.
 */
#include "dashboard/render_dashboard.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tui/block.h"
#include "tui/gauge.h"
#include "tui/layout.h"
#include "tui/list.h"
#include "tui/paragraph.h"
#include "tui/sparkline.h"

namespace auralith {

namespace {

using tui::Color;
using tui::Constraint;
using tui::Direction;
using tui::Line;
using tui::Span;
using tui::Style;

constexpr Style kLabel{Color::Cyan, Color::Default, true};
constexpr Style kHeaderValue{Color::White, Color::Default, true};
constexpr Style kValue{Color::White, Color::Default, false};
constexpr Style kDetail{Color::Gray, Color::Default, false};
constexpr Style kApi{Color::Green, Color::Default, false};
constexpr Style kMode{Color::Yellow, Color::Default, false};
constexpr Style kKey{Color::White, Color::Default, true};
constexpr Style kSeparator{Color::DarkGray, Color::Default, false};
constexpr Style kExplain{Color::Gray, Color::Default, false};
constexpr Style kRingGauge{Color::Cyan, Color::Black, false};
constexpr Style kSignalGauge{Color::LightGreen, Color::Black, false};
constexpr Style kTrace{Color::Magenta, Color::Default, false};

// The two spans sit side by side with nothing added between them, which is why the labels passed
// in end with a space.
Line labelled(std::string label, std::string value, Style value_style) {
  return Line{Span{std::move(label), kLabel}, Span{std::move(value), value_style}};
}

// A negative duration shows as zero. Hours are not wrapped into days, so 3725 seconds give
// 01:02:05 and 100 hours give 100:00:00.
std::string elapsed_clock(std::chrono::nanoseconds elapsed) {
  const uint64_t s =
      elapsed.count() < 0 ? 0 : static_cast<uint64_t>(elapsed.count() / 1'000'000'000);
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s % 3600) / 60, s % 60);
}

}  // namespace

void render_dashboard(tui::Frame& frame, const DashboardFrame& d) {
  tui::CellBuffer& buf = frame.buffer();

  const RingCounters& c = d.counters;
  // Computed once for both the Header and Counters panels, so the two show the same number within
  // one picture.
  const uint64_t wraps = ring_wraps(c);
  // An empty capacity would make this 0 / 0, a NaN, so it counts as no fill.
  const double fill =
      c.capacity == 0 ? 0.0 : static_cast<double>(c.len) / static_cast<double>(c.capacity);
  // Both durations need the stream format as well as the counters, because the counters alone
  // carry no rate or channel count. The buffered time appears in Ring Fill and again in Counters.
  const double buffered = buffered_seconds(c, d.format);
  const double capacity = capacity_seconds(c, d.format);
  // 1048576 is 2^20, the bytes in one MiB: 4194304 bytes show as 4.00 MiB.
  const double ring_mib = static_cast<double>(d.ring_bytes) * (1.0 / 1048576.0);
  const std::string mode =
      d.run_seconds ? fmt::format("auto-stop {:.2f}s", *d.run_seconds) : std::string("continuous");

  // The header and console have fixed heights and the body between them takes a minimum, so extra
  // rows on a tall terminal are meant for the body. The indexes used below follow the order of
  // these constraints.
  const auto root = tui::split(frame.area(), Direction::Vertical,
                               {Constraint::length(3), Constraint::min(12), Constraint::length(5)});
  const auto body = tui::split(root[1], Direction::Horizontal,
                               {Constraint::percentage(42), Constraint::percentage(58)});
  // These lengths go with the panel contents: Transport puts six lines in its eight rows, and each
  // gauge gets three. Look at them again when adding a line to a panel; the same holds for
  // Counters on the right.
  const auto left = tui::split(
      body[0], Direction::Vertical,
      {Constraint::length(8), Constraint::length(3), Constraint::length(3), Constraint::min(4)});
  const auto right =
      tui::split(body[1], Direction::Vertical, {Constraint::length(8), Constraint::min(8)});

  // Header
  {
    const auto inner = tui::render_block(
        buf, root[0], fmt::format(" auralith :: serve :: {} :: q/Esc to stop ", d.source_label));
    tui::Paragraph{{Line{
                       Span{"HEAD ", kLabel},
                       Span{fmt::format("{}", c.head), kHeaderValue},
                       Span{"  TOTAL ", kLabel},
                       Span{fmt::format("{}", c.total_written), kHeaderValue},
                       Span{"  WRAPS ", kLabel},
                       Span{fmt::format("{}", wraps), kHeaderValue},
                       Span{"  ELAPSED ", kLabel},
                       Span{elapsed_clock(d.elapsed), kHeaderValue},
                   }}}
        .render(buf, inner);
  }

  // Transport
  {
    const auto inner = tui::render_block(buf, left[0], "Transport");
    tui::Paragraph{{
                       labelled("SOURCE ", d.source_label, kValue),
                       labelled("DETAIL ", d.source_detail, kDetail),
                       labelled("API ", d.api_url, kApi),
                       labelled("OUT ", d.output_path, kValue),
                       labelled("FMT ",
                                fmt::format("{}ch / {} Hz / {}", d.format.channels,
                                            d.format.sample_rate, d.sample_format),
                                kValue),
                       labelled("MODE ", mode, kMode),
                   }}
        .render(buf, inner);
  }

  // Ring Fill
  {
    const auto inner = tui::render_block(buf, left[1], "Ring Fill");
    // Only the bar is capped at 1; the text prints the uncapped share. With 24000 of 96000 samples
    // held, fill is 0.25 and the label starts with "25.00%".
    tui::Gauge{std::min(fill, 1.0),
               fmt::format("{:.2f}% :: {:.2f}s / {:.2f}s", fill * 100.0, buffered, capacity),
               kRingGauge}
        .render(buf, inner);
  }

  // Signal
  {
    const auto inner = tui::render_block(buf, left[2], "Signal");
    const double peak = static_cast<double>(c.peak_level);
    // NaN is tested first because std::clamp would hand it back unchanged, all its comparisons
    // being false. The label prints the raw level, so a NaN or a peak above 1 still shows as text
    // while the bar stays within range.
    tui::Gauge{std::isnan(peak) ? 0.0 : std::clamp(peak, 0.0, 1.0),
               fmt::format("{:.4f}", c.peak_level), kSignalGauge}
        .render(buf, inner);
  }

  // Peak Trace
  {
    const auto inner = tui::render_block(buf, left[3], "Peak Trace");
    // A single zero stands in for an empty history, so the sparkline gets at least one value. It
    // is static because the span only points at the array and does not own it.
    static constexpr uint64_t kNoHistory[1] = {0};
    // Both branches are spelled out as spans because an array and a vector have no common type for
    // the conditional. The span borrows from `d`, which must stay unchanged while the widget
    // draws.
    tui::Sparkline{d.peak_history.empty() ? std::span<const uint64_t>(kNoHistory)
                                          : std::span<const uint64_t>(d.peak_history),
                   kTrace}
        .render(buf, inner);
  }

  // Counters
  {
    const auto inner = tui::render_block(buf, right[0], "Counters");
    tui::Paragraph{{
                       labelled("CAPACITY ", fmt::format("{}", c.capacity), kValue),
                       labelled("LEN ", fmt::format("{}", c.len), kValue),
                       labelled("HEAD ", fmt::format("{}", c.head), kValue),
                       labelled("RING MEM ", fmt::format("{:.2f} MiB", ring_mib), kValue),
                       labelled("BUFFERED ", fmt::format("{:.2f}s", buffered), kValue),
                       labelled("WRAPS ", fmt::format("{}", wraps), kValue),
                   }}
        .render(buf, inner);
  }

  // Local Access
  {
    const auto inner = tui::render_block(buf, right[1], "Local Access");
    // Fixed examples that do not follow the running configuration, so they need editing by hand
    // when the commands or the query parameters change.
    tui::List{{
                  "auralith status",
                  "auralith read --count-samples 48000 --output slice.wav",
                  "GET /read?end_back_samples=96000&count_samples=48000&format=wav",
                  "window counts are interleaved samples from head backward",
              },
              Style{}}
        .render(buf, inner);
  }

  // Console
  {
    const auto inner = tui::render_block(buf, root[2], "Console");
    // The first two lines are constant text, and the notices and the page address are added after
    // them. The console's height is fixed, so each line placed earlier leaves less room for those
    // that follow.
    std::vector<Line> lines{
        Line{Span{"Keys ", kLabel}, Span{"q", kKey}, Span{" / ", kSeparator}, Span{"Esc", kKey},
             Span{" stop serve mode. ", kExplain}, Span{"Ctrl-C", kKey},
             Span{" also works.", kExplain}},
        Line{Span{"Ring ", kLabel}, Span{"loops at 60 minutes ", kExplain},
             Span{"and the current head is the next native-sample write position.", kExplain}},
    };
    // Notices keep the order they have in the frame, one line each.
    for (const std::string& notice : d.notices) {
      lines.push_back(Line{Span{"Note ", kLabel}, Span{notice, kExplain}});
    }
    // Last, so that it never hides a notice when the console is full.
    if (!d.page_url.empty()) {
      lines.push_back(Line{Span{"Page ", kLabel}, Span{"open ", kExplain}, Span{d.page_url, kApi},
                           Span{" in a browser", kExplain}});
    }
    // The lines are moved into the paragraph, so anything further for the console must be added
    // before this point.
    tui::Paragraph{std::move(lines), true}.render(buf, inner);
  }
}

}  // namespace auralith
