#include "serve/ctrlc_handler.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace auralith {
namespace {

bool wait_until_set(const StopFlag& flag) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One test, because the handler can be installed once per process.
TEST(CtrlcHandler, InterruptsOnlySetTheFlagAndASecondInstallIsRefused) {
  SharedStopFlag stop = make_stop_flag();
  ASSERT_TRUE(install_ctrlc_handler(stop).ok());

  // The installing thread no longer takes the signal itself...
  sigset_t current;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &current), 0);
  EXPECT_TRUE(sigismember(&current, SIGINT));

  // ...and a thread started afterwards inherits that.
  bool blocked_in_later_thread = false;
  std::thread([&] {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    blocked_in_later_thread = sigismember(&mask, SIGINT);
  }).join();
  EXPECT_TRUE(blocked_in_later_thread);

  // A process-wide interrupt sets the flag and does not end the process, also
  // when it comes again after the flag is already set (a save in progress).
  EXPECT_FALSE(stop->load());
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_TRUE(wait_until_set(*stop));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(stop->load());

  Status again = install_ctrlc_handler(make_stop_flag());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Ctrl-C error: Ctrl-C signal handler already registered");
  EXPECT_TRUE(again.error().causes().empty());
}

}  // namespace
}  // namespace auralith
