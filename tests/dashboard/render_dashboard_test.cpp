// Dashboard drawings compared with screens kept as text under golden/, plus
// the colours of each role and the value formats.

#include "dashboard/render_dashboard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tui/char_width.h"

namespace auralith {
namespace {

using tui::CellBuffer;
using tui::Color;
using tui::Size;
using tui::Style;

// Two channels at 48 kHz, a one-hour f32 ring a quarter full.
DashboardFrame sample_frame() {
  DashboardFrame f;
  f.source_label = "alsa:default";
  f.source_detail = "default input device, native f32";
  f.api_url = "http://127.0.0.1:7345";
  f.output_path = "capture.wav";
  f.sample_format = "f32";
  // Steps of 37 modulo 1001 give uneven but repeatable entries within 0 to 1000; the largest is
  // 999, at i = 27.
  for (uint64_t i = 0; i < 40; ++i) f.peak_history.push_back((i * 37) % 1001);
  f.run_seconds = 30.0f;
  f.elapsed = std::chrono::seconds(3725) + std::chrono::milliseconds(900);
  // 345,600,000 samples of 4 bytes each, shown as 1318.36 MiB.
  f.ring_bytes = 1'382'400'000;
  f.counters.head = 86'400'000;
  f.counters.len = 86'400'000;
  // 48,000 frames x 2 channels x 3600 s: the counters count samples, not frames, so len at a
  // quarter of this is 900 s.
  f.counters.capacity = 345'600'000;
  // Slightly over twice the capacity (700 / 345.6 = 2.03), which the screen shows as WRAPS 2.
  f.counters.total_written = 700'000'000;
  f.counters.peak_level = 0.25f;
  f.format.sample_rate = 48'000;
  f.format.channels = 2;
  return f;
}

CellBuffer draw(const DashboardFrame& data, Size size) {
  // The frame draws into this buffer instead of a terminal, which lets a test read back symbols
  // and styles cell by cell.
  CellBuffer buffer(size);
  tui::Frame frame(buffer);
  render_dashboard(frame, data);
  return buffer;
}

std::string screen_text(const CellBuffer& buffer) {
  std::string out;
  // Each row ends in a newline, the last one included, so a golden file must too.
  for (const auto& line : buffer.to_lines()) out += line + "\n";
  return out;
}

std::string golden_path(const std::string& name) {
  return std::string(AURALITH_SOURCE_DIR) + "/tests/dashboard/golden/" + name;
}

// AURALITH_UPDATE_GOLDEN=1 rewrites the files instead of comparing.
void expect_golden(const CellBuffer& buffer, const std::string& name) {
  const std::string actual = screen_text(buffer);
  // Any set value, even an empty one, selects rewriting; nothing is compared in that run, so the
  // new files need to be read before they are kept.
  if (std::getenv("AURALITH_UPDATE_GOLDEN")) {
    std::ofstream(golden_path(name), std::ios::binary) << actual;
    return;
  }
  std::ifstream in(golden_path(name), std::ios::binary);
  // Ends this helper only: the calling test goes on with its next size.
  ASSERT_TRUE(in) << "missing " << golden_path(name);
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str()) << "screen differs from " << name;
}

TEST(RenderDashboardGolden, Sizes) {
  const struct {
    Size size;
    const char* file;
  } cases[] = {
      {{100, 30}, "dashboard_100x30.txt"},
      {{80, 24}, "dashboard_80x24.txt"},
      {{60, 14}, "dashboard_60x14.txt"},  // fewer rows than the constraints ask
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    expect_golden(draw(sample_frame(), c.size), c.file);
  }
}

TEST(RenderDashboardGolden, StopBeforeFirstTick) {
  DashboardFrame f = sample_frame();
  f.peak_history.clear();
  f.run_seconds.reset();
  // Capacity keeps its hour, so this screen shows an empty ring rather than one without size.
  f.counters.len = f.counters.head = f.counters.total_written = 0;
  f.counters.peak_level = 0.0f;
  f.elapsed = std::chrono::nanoseconds(0);
  expect_golden(draw(f, {100, 30}), "dashboard_empty_100x30.txt");
}

// Finds `text` in the drawn screen and returns the position of its first cell.
std::pair<uint16_t, uint16_t> locate(const CellBuffer& buffer, const std::string& text) {
  const auto lines = buffer.to_lines();
  for (uint16_t y = 0; y < lines.size(); ++y) {
    // The first match from the top wins, so a text must be specific enough not to occur earlier on
    // the screen.
    size_t at = lines[y].find(text);
    if (at == std::string::npos) continue;
    // Column = code points before the match (the screen holds no wide characters here).
    const char* p = lines[y].data();
    const char* end = p + at;
    uint16_t x = 0;
    // find() counts bytes, but a border such as │ takes three bytes and one cell: a match right
    // after it is at byte 3 and column 1. next_code_point moves p forward one character per call.
    while (p < end) {
      tui::next_code_point(p, end);
      ++x;
    }
    return {x, y};
  }
  // Not fatal, so the caller goes on with cell 0,0 after the failure is recorded. ValueFormats
  // relies on this record alone and ignores the position.
  ADD_FAILURE() << "not on screen: " << text << "\n" << screen_text(buffer);
  return {0, 0};
}

// Each row finds a text and checks the one cell at offset inside it, so a label and its value can
// be told apart: in "HEAD 86400000" offset 0 is the label and offset 5 the first digit.
TEST(RenderDashboard, RoleStyles) {
  const CellBuffer b = draw(sample_frame(), {100, 30});
  const Style label{Color::Cyan, Color::Default, true};
  const Style plain{};
  const struct {
    const char* text;
    int offset;  // cell inside the match to check
    Style style;
  } cases[] = {
      {"HEAD 86400000", 0, label},
      {"HEAD 86400000", 5, {Color::White, Color::Default, true}},
      {"  TOTAL ", 2, label},
      {"SOURCE alsa:default", 7, {Color::White, Color::Default, false}},
      {"DETAIL default", 7, {Color::Gray, Color::Default, false}},
      {"API http://", 4, {Color::Green, Color::Default, false}},
      {"OUT capture.wav", 4, {Color::White, Color::Default, false}},
      {"MODE auto-stop", 5, {Color::Yellow, Color::Default, false}},
      {"CAPACITY 345600000", 9, {Color::White, Color::Default, false}},
      {"RING MEM", 0, label},
      {"Keys q", 5, {Color::White, Color::Default, true}},
      {"q / Esc", 1, {Color::DarkGray, Color::Default, false}},
      {"q / Esc", 4, {Color::White, Color::Default, true}},
      {" stop serve", 1, {Color::Gray, Color::Default, false}},
      {"Ctrl-C", 0, {Color::White, Color::Default, true}},
      {"Ring loops", 5, {Color::Gray, Color::Default, false}},
      {"auralith status", 0, plain},
      {"Transport", 0, plain},
      {"┌ auralith :: serve", 0, plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [x, y] = locate(b, c.text);
    EXPECT_EQ(b.at(static_cast<uint16_t>(x + c.offset), y).style, c.style);
  }
}

TEST(RenderDashboard, GaugeColoursAndLabelInversion) {
  const CellBuffer b = draw(sample_frame(), {100, 30});
  // Ring Fill: 25% of the inner width filled in cyan on black.
  auto [lx, ly] = locate(b, "25.00% :: 900.00s / 3600.00s");
  const Style ring{Color::Cyan, Color::Black, false};
  // Column 0 is the border, so column 1 is the gauge's first inner cell.
  EXPECT_EQ(b.at(1, ly).symbol, U'█');
  EXPECT_EQ(b.at(1, ly).style, ring);
  // 10 of 40 cells are filled and the 28-cell label starts at cell 6: its
  // first four cells lie over the filled part.
  const Style swapped{Color::Black, Color::Cyan, false};
  EXPECT_EQ(b.at(static_cast<uint16_t>(lx - 1), ly).symbol, U'█');
  for (uint16_t i = 0; i < 4; ++i)
    EXPECT_EQ(b.at(static_cast<uint16_t>(lx + i), ly).style, swapped);
  // Inner cell 10 is the first past the fill, so from here the label has the gauge's own colours;
  // cell 34, right after the label, is blank.
  EXPECT_EQ(b.at(static_cast<uint16_t>(lx + 4), ly).style, ring);
  EXPECT_EQ(b.at(static_cast<uint16_t>(lx + 27), ly).style, ring);
  EXPECT_EQ(b.at(static_cast<uint16_t>(lx + 28), ly).symbol, U' ');
  // Signal: label 0.2500 centred; the filled quarter ends before it.
  auto [sx, sy] = locate(b, "0.2500");
  const Style signal{Color::LightGreen, Color::Black, false};
  EXPECT_EQ(b.at(1, sy).style, signal);
  EXPECT_EQ(b.at(sx, sy).style, signal);
  // Peak Trace bars are magenta.
  auto [tx, ty] = locate(b, "Peak Trace");
  // The colour covers the plot area, not just drawn bars: the second entry, 37 against a maximum
  // of 999, fills under two eighths of the bottom row, and this cell is two rows above that.
  EXPECT_EQ(b.at(static_cast<uint16_t>(tx + 1), static_cast<uint16_t>(ty + 4)).style.fg,
            Color::Magenta);
}

TEST(RenderDashboard, FullGaugeDrawsLabelInverted) {
  DashboardFrame f = sample_frame();
  f.counters.peak_level = 1.000030517578125f;  // the most negative 16-bit sample
  const CellBuffer b = draw(f, {100, 30});
  auto [x, y] = locate(b, "1.0000");
  // A peak just over 1 fills the gauge and no more, so the label lies wholly over filled cells and
  // has its colours swapped.
  EXPECT_EQ(b.at(x, y).style, (Style{Color::Black, Color::LightGreen, false}));
  EXPECT_EQ(b.at(1, y).symbol, U'█');
  EXPECT_EQ(b.at(static_cast<uint16_t>(x - 1), y).symbol, U'█');
}

// Texts that must appear on screen for a given frame.
TEST(RenderDashboard, ValueFormats) {
  const struct {
    const char* name;
    void (*change)(DashboardFrame&);
    std::vector<std::string> shown;
  } cases[] = {
      {"quarter full hour ring",
       [](DashboardFrame&) {},
       {"25.00% :: 900.00s / 3600.00s", "BUFFERED 900.00s", "RING MEM 1318.36 MiB", "WRAPS 2",
        "  WRAPS 2  ELAPSED 01:02:05", "MODE auto-stop 30.00s", "FMT 2ch / 48000 Hz / f32"}},
      {"odd len counts whole frames",
       [](DashboardFrame& f) { f.counters.len = 96'001; },
       {"BUFFERED 1.00s", "0.03% :: 1.00s / 3600.00s"}},
      {"hours beyond two digits",
       [](DashboardFrame& f) { f.elapsed = std::chrono::seconds(360'000); },
       {"ELAPSED 100:00:00"}},
      {"no time limit", [](DashboardFrame& f) { f.run_seconds.reset(); }, {"MODE continuous"}},
      {"zero capacity",
       [](DashboardFrame& f) {
         // total_written stays at 700,000,000 here, yet both the ratio and the wrap count must
         // come out as 0 although the capacity they are measured against is 0.
         f.counters.capacity = 0;
         f.counters.len = 0;
       },
       {"0.00% :: 0.00s / 0.00s", "WRAPS 0"}},
      {"silent peak", [](DashboardFrame& f) { f.counters.peak_level = 0.0f; }, {"0.0000"}},
      {"overfull ring is not capped in the label",
       [](DashboardFrame& f) { f.counters.len = f.counters.capacity + f.counters.capacity / 2; },
       {"150.00% ::"}},
      {"listen shown as typed",
       [](DashboardFrame& f) { f.api_url = "http://localhost:0"; },
       {"API http://localhost:0"}},
      {"page address in the console",
       [](DashboardFrame& f) { f.page_url = "http://127.0.0.1:7345/"; },
       {"Page open http://127.0.0.1:7345/ in a browser"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh frame per case keeps one change from leaking into the next.
    DashboardFrame f = sample_frame();
    c.change(f);
    const CellBuffer b = draw(f, {100, 30});
    for (const auto& text : c.shown) locate(b, text);
  }
}

// Characters that would steer the terminal never reach the screen.
TEST(RenderDashboard, ControlCharactersInTextsAreReplaced) {
  DashboardFrame f = sample_frame();
  f.output_path = "out\x1b[2Jx.wav";
  const CellBuffer b = draw(f, {100, 30});
  // Only the escape byte is replaced, by U+FFFD (EF BF BD in UTF-8); the [2J after it stays as
  // ordinary text.
  locate(b, "OUT out\xEF\xBF\xBD[2Jx.wav");
}

// Bars of the Peak Trace, read from its bottom row, one per history entry.
std::u32string trace_bottom_row(const CellBuffer& b, size_t count) {
  // The title starts in the first inner column, so tx - 1 is the left border. Following its │ down
  // until the corner stops at the last inner row.
  auto [tx, ty] = locate(b, "Peak Trace");
  uint16_t bottom = ty;
  while (b.at(static_cast<uint16_t>(tx - 1), static_cast<uint16_t>(bottom + 1)).symbol == U'│')
    ++bottom;
  std::u32string row;
  for (size_t i = 0; i < count; ++i) row += b.at(static_cast<uint16_t>(tx + i), bottom).symbol;
  return row;
}

TEST(RenderDashboard, PeakTrace) {
  {
    SCOPED_TRACE("empty history draws one zero bar");
    DashboardFrame f = sample_frame();
    f.peak_history.clear();
    EXPECT_EQ(trace_bottom_row(draw(f, {100, 30}), 2), U"  ");
  }
  {
    SCOPED_TRACE("all zero");
    DashboardFrame f = sample_frame();
    f.peak_history.assign(10, 0);
    EXPECT_EQ(trace_bottom_row(draw(f, {100, 30}), 10), std::u32string(10, U' '));
  }
  {
    SCOPED_TRACE("160 entries, 80 cells: the oldest 80, scaled to the largest of all");
    DashboardFrame f = sample_frame();
    f.peak_history.assign(160, 0);
    // Index 0 is the oldest. Drawing the newest 80 instead would leave the first 79 cells blank,
    // and scaling to the drawn entries alone would make 100 the maximum and fill each bar.
    for (size_t i = 0; i < 80; ++i) f.peak_history[i] = 100;
    f.peak_history[159] = 1000;  // newest, not drawn, but sets the scale
    // 42% of 195 columns is 82, an inner width of exactly 80.
    const CellBuffer b = draw(f, {195, 30});
    auto [tx, ty] = locate(b, "Peak Trace");
    // The top border ending exactly here proves the inner width of 80 that the case depends on.
    EXPECT_EQ(b.at(static_cast<uint16_t>(tx + 79), ty).symbol, U'─');
    EXPECT_EQ(b.at(static_cast<uint16_t>(tx + 80), ty).symbol, U'┐');
    // Inner height 6 at 30 rows: 100 * 6 * 8 / 1000 = 4.8, so 4 eighths.
    EXPECT_EQ(trace_bottom_row(b, 80), std::u32string(80, U'▄'));
  }
}

}  // namespace
}  // namespace auralith
