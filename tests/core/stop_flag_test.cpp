// The stop flag as a thing to wait for: a store from another thread wakes a
// waiter at once, a wait with nothing set ends at its timeout, and the
// flag's descriptor is readable exactly when the flag is set.

#include "core/stop_flag.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace auralith {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(StopFlag, WaitForEndsAtTheTimeoutOrAtOnceWhenSet) {
  StopFlag stop{false};
  const auto before = Clock::now();
  EXPECT_FALSE(stop.wait_for(20ms));
  EXPECT_GE(Clock::now() - before, 20ms);
  EXPECT_FALSE(stop.wait_for(0ns));
  EXPECT_FALSE(stop.wait_for(-1s));

  stop.store(true);
  const auto set_at = Clock::now();
  EXPECT_TRUE(stop.wait_for(std::chrono::hours(1)));
  EXPECT_TRUE(stop.wait_for(0ns));
  EXPECT_LT(Clock::now() - set_at, 30s);
}

// Whether thread `tid` of this process is asleep (state S in /proc).
bool asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S';
}

TEST(StopFlag, StoreWakesSleepingWaitersInOtherThreads) {
  StopFlag stop{false};
  constexpr int kWaiters = 3;
  std::atomic<int> woken{0};
  std::vector<std::atomic<pid_t>> tids(kWaiters);
  std::vector<std::thread> waiters;
  const auto before = Clock::now();
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      tids[i].store(::gettid());
      if (stop.wait_for(120s)) woken.fetch_add(1);
    });
  }
  // The store is to wake them, not to find them still on their way in.
  for (int i = 0; i < kWaiters; ++i) {
    const auto deadline = Clock::now() + 30s;
    while (!(tids[i].load() != 0 && asleep(tids[i].load())) && Clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
  stop.store(true);
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(woken.load(), kWaiters);
  EXPECT_LT(Clock::now() - before, 60s) << "the waiters slept out their timeout";
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(StopFlag, DescriptorIsReadableOnceSetWhicheverCameFirst) {
  StopFlag before_store{false};
  Result<int> fd = before_store.descriptor();
  ASSERT_TRUE(fd.ok());
  EXPECT_FALSE(readable(*fd));
  EXPECT_EQ(*before_store.descriptor(), *fd) << "one descriptor per flag";
  before_store.store(true);
  EXPECT_TRUE(readable(*fd));
  EXPECT_TRUE(readable(*fd)) << "nobody reads it: it stays readable";

  StopFlag after_store{false};
  after_store.store(true);
  Result<int> late = after_store.descriptor();
  ASSERT_TRUE(late.ok());
  EXPECT_TRUE(readable(*late));

  StopFlag set_from_start{true};
  Result<int> at_start = set_from_start.descriptor();
  ASSERT_TRUE(at_start.ok());
  EXPECT_TRUE(readable(*at_start));
}

}  // namespace
}  // namespace auralith
