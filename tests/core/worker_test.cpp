#include "core/worker.h"

#include <pthread.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "core/mutex.h"

namespace auralith {
namespace {

// A body that waits for its stop request the way the program's threads do:
// a flag under a lock and a condition variable.
struct Waiter {
  Mutex mutex;
  CondVar wake;
  bool stopping GUARDED_BY(mutex) = false;
  std::atomic<int> asked{0};
  std::atomic<bool> ended{false};
  std::string name;

  Result<Worker> start(std::string thread_name) {
    return Worker::start(
        std::move(thread_name),
        [this] {
          char buffer[16] = {};
          pthread_getname_np(pthread_self(), buffer, sizeof buffer);
          MutexLock lock(mutex);
          name = buffer;
          wake.wait(mutex, [this]() REQUIRES(mutex) { return stopping; });
          ended = true;
        },
        [this] {
          asked.fetch_add(1);
          {
            MutexLock lock(mutex);
            stopping = true;
          }
          wake.notify_all();
        });
  }
};

TEST(Worker, RunsNamedAndEndsWhenAskedOnceHoweverOftenStopped) {
  Waiter waiter;
  Result<Worker> worker = waiter.start("worker-test");
  ASSERT_TRUE(worker.ok()) << worker.error().report();
  EXPECT_TRUE(worker->joinable());
  EXPECT_EQ(worker->name(), "worker-test");
  worker->stop();
  EXPECT_TRUE(waiter.ended);
  EXPECT_EQ(waiter.name, "worker-test");
  EXPECT_FALSE(worker->joinable());
  worker->stop();
  worker->request_stop();
  EXPECT_EQ(waiter.asked, 1);
}

// Dropping a worker, or assigning another over it, asks and joins: no
// thread is left running behind its owner.
TEST(Worker, DroppedOrReplacedWorkerIsStoppedAndJoined) {
  Waiter first, second;
  {
    Result<Worker> a = first.start("first");
    ASSERT_TRUE(a.ok());
    Worker moved = std::move(*a);
    EXPECT_FALSE(a->joinable());
    Result<Worker> b = second.start("second");
    ASSERT_TRUE(b.ok());
    moved = std::move(*b);
    EXPECT_TRUE(first.ended);
    EXPECT_FALSE(second.ended);
  }
  EXPECT_TRUE(second.ended);
  EXPECT_EQ(first.asked, 1);
  EXPECT_EQ(second.asked, 1);
}

// A name longer than the kernel keeps is cut, not refused.
TEST(Worker, LongNameIsCutToWhatTheKernelKeeps) {
  Waiter waiter;
  Result<Worker> worker = waiter.start("a-name-longer-than-fifteen");
  ASSERT_TRUE(worker.ok());
  worker->stop();
  EXPECT_EQ(waiter.name, "a-name-longer-t");
}

// join() asks nothing: it is for a body that ends on its own.
TEST(Worker, JoinWaitsWithoutAsking) {
  std::atomic<int> asked{0};
  Result<Worker> worker = Worker::start(
      "short", [] {}, [&] { asked.fetch_add(1); });
  ASSERT_TRUE(worker.ok());
  worker->join();
  EXPECT_FALSE(worker->joinable());
  worker->stop();
  EXPECT_EQ(asked, 0);
}

}  // namespace
}  // namespace auralith
