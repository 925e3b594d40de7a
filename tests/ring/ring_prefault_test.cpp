// The prefault thread: which ranges lie ahead of the write position (wrapping
// at the ring's end), and that a ring really has that window resident, moving
// with the pushes, and nothing far beyond it.

#include "ring/ring_prefault.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ring/recorder.h"
#include "ring/ring_file.h"
#include "ring/ring_file_sync.h"
#include "support/scratch_dir.h"

namespace auralith {
namespace {

TEST(PrefaultSpans, CoverTheWindowFromThePositionsPageWrappingAtTheEnd) {
  constexpr uint64_t kPage = 4096;
  constexpr uint64_t kSize = 10 * kPage;
  struct Case {
    const char* what;
    uint64_t position, window, size;
    PrefaultSpan first, second;
  };
  const Case cases[] = {
      {"empty ring", 0, kPage, 0, {}, {}},
      {"no window", 5, 0, kSize, {}, {}},
      {"from a page boundary", 2 * kPage, kPage, kSize, {2 * kPage, kPage}, {}},
      {"from inside a page", 2 * kPage + 100, kPage, kSize, {2 * kPage, kPage + 100}, {}},
      {"up to the end exactly", 8 * kPage, 2 * kPage, kSize, {8 * kPage, 2 * kPage}, {}},
      {"past the end", 9 * kPage + 8, 3 * kPage, kSize, {9 * kPage, kPage}, {0, 2 * kPage + 8}},
      {"larger than the ring",
       3 * kPage,
       50 * kPage,
       kSize,
       {3 * kPage, 7 * kPage},
       {0, 3 * kPage}},
      {"whole ring from 0", 0, 50 * kPage, kSize, {0, kSize}, {}},
      {"ring not a page multiple", 4000, kPage, 4100, {0, 4100}, {0, 3996}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto spans = prefault_spans(c.position, c.window, c.size, kPage);
    EXPECT_EQ(spans[0], c.first);
    EXPECT_EQ(spans[1], c.second);
  }
}

// Waits until the thread has completed two more rounds: the second began
// after anything stored before this call.
void await_rounds(const RingPrefault& prefault) {
  const uint64_t from = prefault.rounds();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (prefault.rounds() < from + 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GE(prefault.rounds(), from + 2);
  ASSERT_FALSE(prefault.turned_off());
}

bool resident(const float* samples, uint64_t index) {
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<uintptr_t>(samples + index);
  unsigned char in_core = 0;
  EXPECT_EQ(::mincore(reinterpret_cast<void*>(at - at % page), 1, &in_core), 0);
  return (in_core & 1) != 0;
}

// An anonymous ring commits memory only as it is touched, which shows where
// the thread has been: the window ahead is in, the middle of the ring is not
// (huge pages may bring in up to 2 MiB around what was touched).
TEST(RingPrefault, KeepsTheWindowAheadOfThePushesResidentAndNothingFar) {
  constexpr uint64_t kCapacity = 8 << 20;  // 32 MiB of float
  constexpr uint64_t kWindow = 1 << 18;    // 1 MiB
  Recorder<float> r(kCapacity);
  r.prefault_ahead(kWindow, std::chrono::milliseconds(5));
  ASSERT_NE(r.prefault(), nullptr);
  await_rounds(*r.prefault());
  EXPECT_TRUE(resident(r.samples(), kWindow / 2)) << "before the first push";
  EXPECT_TRUE(resident(r.samples(), kWindow - 1));

  // Near the end: the window wraps to the start.
  testing::set_stored(r, kCapacity - kWindow / 4 - 16, 0);
  r.push_slice(std::vector<float>(16, 0.5f));
  await_rounds(*r.prefault());
  EXPECT_TRUE(resident(r.samples(), kCapacity - 1));
  EXPECT_TRUE(resident(r.samples(), kWindow / 2));

  testing::set_stored(r, kCapacity / 2 - 16, 0);
  EXPECT_FALSE(resident(r.samples(), kCapacity / 2 + kWindow / 2)) << "before the push there";
  r.push_slice(std::vector<float>(16, 0.5f));
  await_rounds(*r.prefault());
  EXPECT_TRUE(resident(r.samples(), kCapacity / 2 + kWindow / 2));
  EXPECT_FALSE(resident(r.samples(), kCapacity / 4)) << "far from every window";
  EXPECT_FALSE(resident(r.samples(), kCapacity * 3 / 4));
}

// Pushes that move on by less than the window: each round adds what the
// window gained, so its far end, in pages nothing touched before (4 MiB
// windows, 3 MiB steps: past any huge page the last window reached), is in.
TEST(RingPrefault, WindowFollowsPushesThatMoveOnByLessThanItself) {
  constexpr uint64_t kCapacity = 8 << 20;  // 32 MiB of float
  constexpr uint64_t kWindow = 1 << 20;    // 4 MiB
  constexpr uint64_t kStep = kWindow * 3 / 4;
  Recorder<float> r(kCapacity);
  r.prefault_ahead(kWindow, std::chrono::milliseconds(5));
  ASSERT_NE(r.prefault(), nullptr);
  await_rounds(*r.prefault());
  const std::vector<float> block(kStep, 0.5f);
  for (uint64_t head = kStep; head <= 4 * kStep; head += kStep) {
    SCOPED_TRACE(head);
    EXPECT_FALSE(resident(r.samples(), head + kWindow - 1)) << "before the push";
    r.push_slice(block);
    await_rounds(*r.prefault());
    EXPECT_TRUE(resident(r.samples(), head + kWindow - 1));
  }
  EXPECT_FALSE(resident(r.samples(), kCapacity * 3 / 4)) << "far beyond every window";
}

TEST(RingPrefault, SmallRingOnTheHeapIsLeftAlone) {
  Recorder<float> r(64);
  r.prefault_ahead(64, std::chrono::milliseconds(5));
  EXPECT_EQ(r.prefault(), nullptr);
}

// A shared mapping of a ring file takes MADV_POPULATE_WRITE (it would turn
// itself off otherwise), and a ring moved elsewhere keeps its thread.
class RingFilePrefaultTest : public testing::ScratchDirTest {};

TEST_F(RingFilePrefaultTest, FileMappingIsPrefaultedAndSurvivesAMove) {
  Result<RingFile> file = RingFile::open(path("ring"), true);
  ASSERT_TRUE(file) << file.error().report();
  ASSERT_TRUE(file->recreate({{48000, 2, SampleFormat::F32}, 1 << 20, "x"}));
  Recorder<float> r(std::make_shared<RingFile>(std::move(*file)));
  r.prefault_ahead(96000, std::chrono::milliseconds(5));
  ASSERT_NE(r.prefault(), nullptr);
  await_rounds(*r.prefault());
  Recorder<float> moved(std::move(r));
  moved.push_slice(std::vector<float>(1000, 0.25f));
  await_rounds(*moved.prefault());
  EXPECT_EQ(moved.samples()[999], 0.25f);
}

long faults_of_this_thread() {
  rusage usage{};
  EXPECT_EQ(::getrusage(RUSAGE_THREAD, &usage), 0);
  return usage.ru_minflt + usage.ru_majflt;
}

// A flush cleans and write-protects every page of the file, the header page
// the push stores its counters in first of all, so the next store to each
// faults, through the file system. The flush pokes the prefault thread, whose
// round makes them writable again: the push after a flush takes no fault.
TEST_F(RingFilePrefaultTest, PushAfterAFlushTakesNoPageFault) {
  constexpr uint64_t kCapacity = 8192;  // 32 KiB of float: the window covers it all
  Result<RingFile> opened = RingFile::open(path("ring"), true);
  ASSERT_TRUE(opened) << opened.error().report();
  ASSERT_TRUE(opened->recreate({{48000, 2, SampleFormat::F32}, kCapacity, "x"}));
  auto file = std::make_shared<RingFile>(std::move(*opened));
  Recorder<float> r(file);
  // Ticks an hour apart: only the pokes make rounds, one per flush.
  RingPrefault* prefault = r.prefault_ahead(kCapacity, std::chrono::hours(1));
  ASSERT_NE(prefault, nullptr);
  // One lap first, so that whatever else a push touches (a sanitizer's
  // shadow memory too) is in place; the pushes below wrap over it.
  r.push_slice(std::vector<float>(kCapacity, 0.25f));
  const std::vector<float> block(kCapacity / 4, 0.5f);

  Result<RingFileSync> sync = RingFileSync::start(file->fd(), std::chrono::milliseconds(500),
                                                  [prefault] { prefault->poke(); });
  ASSERT_TRUE(sync);
  for (uint64_t flush = 1; flush <= 3; ++flush) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const uint64_t flushed = sync->flushes() + sync->failures();
      if (flushed >= flush && prefault->rounds() >= 1 + flushed) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "flush " << flush;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const long before = faults_of_this_thread();
    r.push_slice(block);
    const long faults = faults_of_this_thread() - before;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer's runtime faults in its own shadow memory on stores.
    (void)faults;
#else
    EXPECT_EQ(faults, 0) << "push after flush " << flush;
#endif
  }
  EXPECT_EQ(sync->failures(), 0u);
  EXPECT_FALSE(prefault->turned_off());
}

// The ring of a ring file owns its sync thread: each flush pokes the
// prefault thread it started before, and stop_upkeep ends both. A ring in
// anonymous memory has no file to flush.
// Waits until `sync` has completed two more flushes: the second began after
// anything stored before this call.
void await_flushes(const RingFileSync& sync) {
  const uint64_t from = sync.flushes();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sync.flushes() < from + 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(sync.flushes(), from + 2);
  ASSERT_EQ(sync.failures(), 0u);
}

// A ring's flush writes what the pushes wrote since the last one (and the
// header), never the pages made writable ahead of them, whose bytes are on
// disk already: those stay writable, and a push into them takes no fault
// but the one on the header page the flush wrote.
TEST_F(RingFilePrefaultTest, RingFlushLeavesThePagesAheadWritable) {
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t per_page = page / sizeof(float);
  const uint64_t capacity = 16 * per_page;
  Result<RingFile> opened = RingFile::open(path("ring"), true);
  ASSERT_TRUE(opened) << opened.error().report();
  ASSERT_TRUE(opened->recreate({{48000, 2, SampleFormat::F32}, capacity, "x"}));
  Recorder<float> r(std::make_shared<RingFile>(std::move(*opened)));
  ASSERT_TRUE(r.sync_file(std::chrono::milliseconds(5)));
  // A whole lap, flushed: every page clean and write-protected.
  r.push_slice(std::vector<float>(capacity, 0.25f));
  await_flushes(r.file_sync());
  // What a prefault round does ahead of the pushes: pages 4 to 15 writable.
  auto* ahead = const_cast<float*>(r.samples()) + 4 * per_page;
  if (::madvise(ahead, 12 * page, MADV_POPULATE_WRITE) != 0) {
    GTEST_SKIP() << "no MADV_POPULATE_WRITE in this kernel";
  }
  r.push_slice(std::vector<float>(4 * per_page, 0.5f));  // pages 0 to 3
  await_flushes(r.file_sync());

  const long before = faults_of_this_thread();
  r.push_slice(std::vector<float>(8 * per_page, 0.75f));  // pages 4 to 11
  const long faults = faults_of_this_thread() - before;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  (void)faults;  // the sanitizer's runtime faults in its own shadow memory
#else
  EXPECT_LE(faults, 1) << "only the header page";
#endif
  EXPECT_EQ(r.samples()[12 * per_page - 1], 0.75f);
  EXPECT_EQ(r.samples()[12 * per_page], 0.25f);
}

TEST_F(RingFilePrefaultTest, RecorderOwnsItsSyncThreadWhoseFlushesPokeThePrefault) {
  constexpr uint64_t kCapacity = 8192;
  Result<RingFile> opened = RingFile::open(path("ring"), true);
  ASSERT_TRUE(opened) << opened.error().report();
  ASSERT_TRUE(opened->recreate({{48000, 2, SampleFormat::F32}, kCapacity, "x"}));
  Recorder<float> r(std::make_shared<RingFile>(std::move(*opened)));
  // Ticks an hour apart: rounds past the first come from the flushes alone.
  RingPrefault* prefault = r.prefault_ahead(kCapacity, std::chrono::hours(1));
  ASSERT_NE(prefault, nullptr);
  ASSERT_TRUE(r.sync_file(std::chrono::milliseconds(10)));
  ASSERT_TRUE(r.sync_file(std::chrono::milliseconds(10))) << "a second start does nothing";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (prefault->rounds() < 3) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  r.stop_upkeep();
  EXPECT_EQ(r.prefault(), nullptr);

  Recorder<float> anonymous(kCapacity);
  EXPECT_TRUE(anonymous.sync_file(std::chrono::milliseconds(10)));
}

}  // namespace
}  // namespace auralith
