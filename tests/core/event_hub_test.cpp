// The event hub and the bounded queue its subscribers drain: a publisher is
// never held up, a full queue gives up its oldest item and counts it, and a
// close ends every wait.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/bounded_queue.h"
#include "core/event_hub.h"

namespace auralith {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, AFullQueueDropsItsOldestAndCountsIt) {
  BoundedQueue<int> q(3);
  // Pushing 1 to 5 into three slots evicts 1 and then 2. push() still returns true, because the
  // new item went in; a closed queue is what makes it return false.
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(q.push(i));
  EXPECT_EQ(q.dropped(), 2u);
  // A deadline of now turns pop_until() into a poll: it hands over what is queued and gives
  // nullopt once the queue is empty, which ends the loop.
  std::vector<int> out;
  while (auto v = q.pop_until(std::chrono::steady_clock::now())) out.push_back(*v);
  EXPECT_EQ(out, (std::vector<int>{3, 4, 5}));
}

TEST(BoundedQueue, CloseEndsAWaitingConsumerAndRefusesPushes) {
  BoundedQueue<int> q(4);
  // Starts with a value, so the check for an empty result proves that pop_until() returned
  // nullopt.
  std::optional<int> got = 7;
  // The hour is far longer than the test should take, so close() has to end both waits, whether it
  // comes before or after the threads begin waiting.
  std::thread consumer([&] { got = q.pop_until(std::chrono::steady_clock::now() + 1h); });
  std::thread waiter(
      [&] { EXPECT_TRUE(q.wait_closed_until(std::chrono::steady_clock::now() + 1h)); });
  q.close();
  // The consumer writes got without a lock, so it must be joined before got is read.
  consumer.join();
  waiter.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_FALSE(q.push(1));
  EXPECT_TRUE(q.closed());
}

TEST(BoundedQueue, AnItemWakesTheConsumer) {
  BoundedQueue<std::string> q(4);
  // The push may come before or during the wait; either order must deliver the item.
  std::thread producer([&] { q.push("x"); });
  EXPECT_EQ(q.pop_until(std::chrono::steady_clock::now() + 60s), "x");
  producer.join();
}

TEST(EventHub, EverySubscriberGetsEachEventInOrder) {
  EventHub hub;
  EXPECT_FALSE(hub.has_subscribers());
  hub.publish(device_lost_event("mic:a", 1));  // nobody yet: goes nowhere
  std::vector<std::string> a, b;
  // The callbacks fill plain vectors that are read straight after publish(), so the test relies on
  // publish() having run them by the time it returns.
  hub.subscribe([&](const ServiceEvent& e) { a.emplace_back(event_kind_word(e.kind)); });
  hub.subscribe([&](const ServiceEvent& e) { b.emplace_back(event_kind_word(e.kind)); });
  hub.publish(mark_added_event(1, 0, std::nullopt, "x", 5));
  hub.publish(gap_event(10, 20, 0.5, "overrun", 6));
  EXPECT_EQ(a, (std::vector<std::string>{"mark", "gap"}));
  EXPECT_EQ(b, a);
}

TEST(ServiceEvent, EachKindNamesItsFields) {
  ServiceEvent mark = mark_added_event(3, 96, std::nullopt, "door", 42);
  EXPECT_EQ(mark.time, 42) << "a mark of unknown time is timed by when it was added";
  ASSERT_NE(mark.field("label"), nullptr);
  // std::get throws when the field holds another type, so these lookups check the type as well as
  // the value.
  EXPECT_EQ(std::get<std::string>(*mark.field("label")), "door");
  EXPECT_EQ(mark_added_event(3, 96, 7, "", 42).time, 7);

  ServiceEvent clip = clip_saved_event({.id = 2,
                                        .start = 100,
                                        .samples = 48000,
                                        .seconds = 1.0,
                                        .path = "/c/x.flac",
                                        .label = "l",
                                        .cause = "mqtt"},
                                       9);
  EXPECT_EQ(event_kind_word(clip.kind), "clip_saved");
  EXPECT_EQ(std::get<std::string>(*clip.field("cause")), "mqtt");
  EXPECT_EQ(event_kind_word(trigger_event(2, 5, -30.0, 1).kind), "trigger");
  ServiceEvent failed = clip_failed_event(
      {.id = 3, .path = "/c/y.flac", .label = "", .cause = "api", .reason = "disk full"}, 9);
  EXPECT_EQ(event_kind_word(failed.kind), "clip_failed");
  EXPECT_EQ(std::get<std::string>(*failed.field("reason")), "disk full");
  // The temporary event lives to the end of the full expression, so its field is compared before
  // the event is gone.
  EXPECT_EQ(std::get<double>(*device_back_event("mic:a", 2.5, 1).field("silent_seconds")), 2.5);
  EXPECT_EQ(mark.field("nope"), nullptr);
}

}  // namespace
}  // namespace auralith
