// The keeper on a live ring in this process: a stand-in for the capture
// thread pushes a counter (sample k holds k / 2^24, exact and inside the
// -1..1 a float WAV keeps) while clips reaching back,
// reaching into the future and longer than the ring are kept, listed,
// deleted while pending, and saved; the stop completes what is pending, cut
// short. Run under ThreadSanitizer as well: the API, the writer and the
// capture side meet here.

#include "clips/clip_keeper.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/read_file.h"
#include "support/scratch_dir.h"

namespace auralith::testing {
namespace {

constexpr uint32_t kRate = 8000;
constexpr uint64_t kBlock = 80;        // 10 ms, mono
constexpr uint64_t kCapacity = 16000;  // a 2-second ring

float counter(uint64_t k) { return static_cast<float>(k) / 16777216.0f; }

class ClipKeeperTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    ring_ = make_shared_recorder<float>(kCapacity, format_);
  }

  // Pushes `blocks` blocks of the counter, a block a millisecond: eight
  // times real time, which a writer rounding every 20 ms follows with room.
  void push(uint64_t blocks) {
    std::vector<float> block(kBlock);
    for (uint64_t b = 0; b < blocks; ++b) {
      for (uint64_t i = 0; i < kBlock; ++i) block[i] = counter(pushed_ + i);
      {
        auto guard = ring_->lock();
        guard.push_block(block, BlockTiming{});
      }
      pushed_ += kBlock;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // The float samples of a WAV file written by the program (68-byte header).
  static std::vector<float> samples_of(const std::string& path) {
    const std::string bytes = read_file(path);
    EXPECT_GE(bytes.size(), 68u);
    if (bytes.size() < 68) return {};
    uint32_t data = 0;
    std::memcpy(&data, bytes.data() + 64, 4);
    std::vector<float> out(data / 4);
    std::memcpy(out.data(), bytes.data() + 68, out.size() * 4);
    return out;
  }

  const StreamFormat format_{kRate, 1, SampleFormat::F32};
  SharedRecorderPtr<float> ring_;
  uint64_t pushed_ = 0;
};

TEST_F(ClipKeeperTest, ClipsFollowTheHeadPastTheRingAndStopCutShort) {
  auto keeper = start_clip_keeper<float>(ring_, format_, ClipKeeperOptions{.dir = dir_.string()});
  ASSERT_TRUE(keeper) << keeper.error().message();
  std::mutex m;
  std::condition_variable cv;
  std::vector<ClipInfo> saved;
  (*keeper)->add_saved_hook([&](const ClipInfo& c) {
    std::lock_guard lock(m);
    saved.push_back(c);
    cv.notify_all();
  });
  std::atomic<int> kept{0};
  (*keeper)->add_kept_hook([&](const ClipInfo&) { ++kept; });
  push(50);  // half a second held

  // From the first sample for 3 seconds: longer than the ring, mostly ahead.
  auto longer = (*keeper)->keep_clip({ClipPositions{0, 3 * kRate}, "longer"}, ClipCause::Api);
  ASSERT_TRUE(longer) << longer.error().error.message();
  EXPECT_EQ(longer->state, ClipState::Pending);
  // Given up while pending: no file.
  auto dropped = (*keeper)->keep_clip({ClipAround{{0, 100'000'000}, {1, 0}, {}, false}, "dropped"},
                                      ClipCause::Key);
  ASSERT_TRUE(dropped);
  // Past the end of the run: completed by the stop, cut short.
  auto unfinished = (*keeper)->keep_clip({ClipAround{{0, 0}, {60, 0}, {}, false}, "unfinished"},
                                         ClipCause::Signal);
  ASSERT_TRUE(unfinished);

  std::thread capture([&] { push(350); });  // 3.5 s more
  auto deleted = (*keeper)->delete_clip(dropped->id);
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
  EXPECT_EQ((*keeper)->clips().size(), 2u);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !saved.empty(); }));
  }
  capture.join();
  (*keeper)->finish();

  EXPECT_EQ(kept.load(), 3);
  ASSERT_EQ(saved.size(), 2u);
  const ClipInfo& whole = saved[0];
  EXPECT_EQ(whole.id, longer->id);
  EXPECT_FALSE(whole.cut_short);
  const std::vector<float> samples = samples_of(whole.path);
  ASSERT_EQ(samples.size(), 3 * kRate);
  for (size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i], counter(i)) << i;

  const ClipInfo& cut = saved[1];
  EXPECT_EQ(cut.id, unfinished->id);
  EXPECT_TRUE(cut.cut_short);
  EXPECT_EQ(cut.end(), pushed_);
  EXPECT_EQ(samples_of(cut.path).front(), counter(cut.start));

  // A stopped keeper keeps nothing more.
  auto late = (*keeper)->keep_clip({ClipAround{{1, 0}, {}, {}, false}, ""}, ClipCause::Api);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ClipFailure::Kind::Unavailable);
}

}  // namespace
}  // namespace auralith::testing
