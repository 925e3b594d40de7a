#include "serve/ctrlc_handler.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace auralith {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

bool wait_until_set(const StopFlag& flag) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One test, because the handler can be installed once per process.
TEST(CtrlcHandler, StopSignalsOnlySetTheFlagAndASecondInstallIsRefused) {
  SharedStopFlag stop = make_stop_flag();
  ASSERT_TRUE(install_ctrlc_handler(stop).ok());

  // The installing thread no longer takes the signals itself...
  sigset_t current;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &current), 0);
  for (int sig : kStopSignals) EXPECT_TRUE(sigismember(&current, sig)) << strsignal(sig);

  // ...and a thread started afterwards inherits that.
  sigset_t later;
  std::thread([&] { pthread_sigmask(SIG_BLOCK, nullptr, &later); }).join();
  for (int sig : kStopSignals) EXPECT_TRUE(sigismember(&later, sig)) << strsignal(sig);

  // Each process-wide stop signal sets the flag and does not end the process,
  // also when it comes again after the flag is already set (a save in
  // progress). The test clears the flag only to see each signal set it.
  for (int sig : kStopSignals) {
    SCOPED_TRACE(strsignal(sig));
    stop->store(false);
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    EXPECT_TRUE(wait_until_set(*stop));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(::kill(::getpid(), sig), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(stop->load());

  Status again = install_ctrlc_handler(make_stop_flag());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Ctrl-C error: Ctrl-C signal handler already registered");
  EXPECT_TRUE(again.error().causes().empty());
}

// Started under nohup: the hang-up stays ignored, the other signals still stop.
// Runs in a fresh process of its own, where nothing was installed yet.
TEST(CtrlcHandlerDeathTest, InheritedIgnoredHangupStaysIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);
        SharedStopFlag stop = make_stop_flag();
        if (!install_ctrlc_handler(stop).ok()) ::_exit(3);
        ::kill(::getpid(), SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (stop->load()) ::_exit(1);
        ::kill(::getpid(), SIGTERM);
        ::_exit(wait_until_set(*stop) ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace auralith
