#include "serve/service_notifier.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "serve/test_support.h"

namespace auralith {
namespace {

using namespace std::chrono_literals;

// Through the real sd_notify to a socket of the test's own; status lines
// closer together than the interval are dropped, not queued.
TEST(ServiceNotifier, SendsReadyStatusAndStoppingToTheNotifySocket) {
  testing::TempDir dir;
  testing::NotifySocket socket(dir.file("notify"));
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", socket.path().c_str(), 1), 0);

  ServiceNotifier notifier;
  notifier.ready();
  notifier.status("mic:default, 1.0 s buffered", 100s);
  notifier.status("mic:default, 2.0 s buffered", 104s);
  notifier.status("mic:default, 6.0 s buffered", 105s);
  notifier.stopping();
  ::unsetenv("NOTIFY_SOCKET");

  EXPECT_EQ(socket.receive(5000), "READY=1");
  EXPECT_EQ(socket.receive(5000), "STATUS=mic:default, 1.0 s buffered");
  EXPECT_EQ(socket.receive(5000), "STATUS=mic:default, 6.0 s buffered");
  EXPECT_EQ(socket.receive(5000), "STOPPING=1");
  EXPECT_EQ(socket.receive(100), std::nullopt);
}

}  // namespace
}  // namespace auralith
