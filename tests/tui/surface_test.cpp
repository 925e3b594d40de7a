#include "tui/surface.h"

#include <gtest/gtest.h>

#include "tui/memory_backend.h"

namespace auralith::tui {
namespace {

// A surface over an in-memory terminal; `out()` takes what was written since last asked.
class SurfaceTest : public ::testing::Test {
 protected:
  SurfaceTest() {
    auto backend = std::make_unique<MemoryBackend>(Size{10, 3});
    mem_ = backend.get();
    surface_.emplace(std::move(*Surface::create(std::move(backend))));
  }

  std::string out() {
    std::string s;
    s.swap(mem_->written);
    return s;
  }

  void draw(const std::function<void(CellBuffer&)>& paint) {
    ASSERT_TRUE(surface_->draw([&](Frame& f) { paint(f.buffer()); }).ok());
  }

  MemoryBackend* mem_;
  std::optional<Surface> surface_;
};

TEST_F(SurfaceTest, WritesOnlyWhatChanged) {
  const Style red{Color::Red, Color::Default, false};
  const Style bold_blue{Color::LightBlue, Color::Black, true};
  draw([&](CellBuffer& b) { b.set_string(2, 1, "abc", red, 10); });
  EXPECT_EQ(out(), "\x1b[0m\x1b[2J\x1b[2;3H\x1b[31mabc\x1b[0m");

  draw([&](CellBuffer& b) { b.set_string(2, 1, "abc", red, 10); });
  EXPECT_EQ(out(), "") << "an unchanged screen writes nothing";

  const struct {
    const char* name;
    std::function<void(CellBuffer&)> paint;
    std::string bytes;
  } steps[] = {
      {"one character", [&](CellBuffer& b) { b.set_string(2, 1, "aXc", red, 10); },
       "\x1b[2;4H\x1b[31mX\x1b[0m"},
      {"a gap on the same row is skipped forward",
       [&](CellBuffer& b) { b.set_string(2, 1, "bXd", red, 10); },
       "\x1b[2;3H\x1b[31mb\x1b[Cd\x1b[0m"},
      {"style only: colours and bold change, text stays",
       [&](CellBuffer& b) {
         b.set_string(2, 1, "b", red, 10);
         b.set_string(3, 1, "Xd", bold_blue, 10);
       },
       "\x1b[2;4H\x1b[1;94;40mXd\x1b[0m"},
      {"cleared cells are blanked", [&](CellBuffer&) {}, "\x1b[2;3H   "},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    draw(s.paint);
    EXPECT_EQ(out(), s.bytes);
  }
}

TEST_F(SurfaceTest, ResizeClearsAndRedrawsEverything) {
  draw([](CellBuffer& b) { b.set_string(0, 0, "hello", {}, 10); });
  out();
  mem_->resize(Size{4, 2});
  draw([](CellBuffer& b) {
    EXPECT_EQ(b.size(), (Size{4, 2}));
    b.set_string(0, 0, "hello", {}, 10);
  });
  EXPECT_EQ(out(), "\x1b[0m\x1b[2J\x1b[1;1Hhell");
  EXPECT_EQ(surface_->last_buffer().to_lines(), (std::vector<std::string>{"hell", "    "}));
}

TEST_F(SurfaceTest, WideAndBoxCharacters) {
  draw([](CellBuffer& b) {
    b.set_string(0, 0, "┌─日x", {}, 10);
    b.set_string(0, 1, "█▇", {}, 10);
  });
  EXPECT_EQ(out(), "\x1b[0m\x1b[2J\x1b[1;1H┌─日x\x1b[2;1H█▇");
  EXPECT_EQ(surface_->last_buffer().to_lines()[0], "┌─日x     ");
}

TEST_F(SurfaceTest, FailedWriteIsReported) {
  mem_->fail_writes = true;
  Status s = surface_->draw([](Frame& f) { f.buffer().set(0, 0, U'x', {}); });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Broken pipe (os error 32)");
  // What reached the screen is unknown, so the next draw starts from a clear one.
  mem_->fail_writes = false;
  draw([](CellBuffer& b) { b.set(0, 0, U'x', {}); });
  EXPECT_EQ(out(), "\x1b[0m\x1b[2J\x1b[1;1Hx");
}

TEST_F(SurfaceTest, CursorMark) {
  ASSERT_TRUE(surface_->hide_cursor().ok());
  EXPECT_TRUE(surface_->cursor_hidden());
  EXPECT_EQ(out(), "\x1b[?25l");
  ASSERT_TRUE(surface_->show_cursor().ok());
  EXPECT_FALSE(surface_->cursor_hidden());
  EXPECT_EQ(out(), "\x1b[?25h");

  // A failed write leaves the mark as it was.
  mem_->fail_writes = true;
  EXPECT_FALSE(surface_->hide_cursor().ok());
  EXPECT_FALSE(surface_->cursor_hidden());
}

// Discarding a surface whose cursor is still hidden shows it; when even
// that fails the reason goes to standard error. A moved-from surface stays silent.
TEST(SurfaceDiscard, ShowsTheCursorOrSaysWhyNot) {
  // Keeps a copy of the bytes outside, as the backend dies with the surface.
  struct OutsideSink : MemoryBackend {
    explicit OutsideSink(std::string& sink) : MemoryBackend(Size{2, 2}), sink_(sink) {}
    Status write(std::string_view bytes) override {
      auto s = MemoryBackend::write(bytes);
      if (s.ok()) sink_.append(bytes);
      return s;
    }
    std::string& sink_;
  };
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing);
    std::string sink;
    auto backend = std::make_unique<OutsideSink>(sink);
    OutsideSink* mem = backend.get();
    testing::internal::CaptureStderr();
    {
      auto surface = Surface::create(std::move(backend));
      ASSERT_TRUE(surface->hide_cursor().ok());
      sink.clear();
      mem->fail_writes = failing;
      Surface moved = std::move(*surface);
    }
    std::string err = testing::internal::GetCapturedStderr();
    if (failing) {
      EXPECT_EQ(err, "Failed to show the cursor: Broken pipe (os error 32)\n");
      EXPECT_EQ(sink, "");
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(sink, "\x1b[?25h");
    }
  }
}

}  // namespace
}  // namespace auralith::tui
