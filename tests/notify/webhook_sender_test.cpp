// The webhook sender against a real HTTP server on a loopback socket: each
// event arrives as its JSON document, an outage is logged once when it
// starts and once when it ends, a dead endpoint (nothing listening, or a
// server that never answers) holds up neither the publisher nor the stop,
// and a full queue drops its oldest events and counts them.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "notify/webhook_sender.h"
#include "support/free_port.h"
#include "support/webhook_sink.h"

namespace auralith {
namespace {

using namespace std::chrono_literals;
using testing::SinkRequest;
using testing::WebhookSink;

const EventOrigin kOrigin{"studio", "mic:default"};

// The log lines a sender wrote, kept for the test to read.
class LogLines {
 public:
  NotifyLog sink() {
    return [this](LogPriority, const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  size_t count(const std::string& part) const {
    size_t n = 0;
    for (const std::string& l : lines()) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Waits for `met`, checking every few milliseconds, at most a minute.
template <class F>
bool eventually(F met) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!met()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::unique_ptr<WebhookSender> start(const std::string& url, LogLines& log,
                                     WebhookTiming timing = {}) {
  Result<WebhookUrl> checked = check_webhook_url(url);
  EXPECT_TRUE(checked);
  Result<std::unique_ptr<WebhookSender>> sender =
      WebhookSender::start(*checked, kOrigin, log.sink(), std::move(timing));
  EXPECT_TRUE(sender);
  return std::move(*sender);
}

TEST(WebhookSender, EachEventArrivesAsItsJsonDocumentInOrder) {
  WebhookSink sink;
  LogLines log;
  auto sender = start(sink.url("/hooks/abc?x=1"), log);
  EventHub hub;
  hub.subscribe(sender->subscriber());
  const std::vector<ServiceEvent> events = {
      mark_added_event(1, 480, 1'000'000'000, "door", 0),
      gap_event(960, 48, 0.003, "overrun", 2'000'000'000),
      device_lost_event("mic:default", 3'000'000'000),
  };
  for (const ServiceEvent& e : events) hub.publish(e);
  ASSERT_TRUE(sink.wait_for([](const auto& r) { return r.size() >= 3; }));
  std::vector<SinkRequest> got = sink.requests();
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(got[i].request_line, "POST /hooks/abc?x=1 HTTP/1.1");
    EXPECT_EQ(got[i].body, write_event_json(events[i], kOrigin));
    EXPECT_NE(got[i].headers.find("content-type: application/json"), std::string::npos);
    EXPECT_EQ(got[i].headers.find("authorization"), std::string::npos);
  }
  EXPECT_TRUE(eventually([&] { return sender->delivered() == 3; }));
  EXPECT_EQ(sender->dropped(), 0u);
  EXPECT_TRUE(log.lines().empty());
}

TEST(WebhookSender, AnOutageIsLoggedOnceAndItsEndOnceAndTheEventIsRetried) {
  WebhookSink sink;
  sink.answer_with(503);
  LogLines log;
  WebhookTiming timing;
  timing.retry_delays.assign(500, 20ms);
  auto sender = start(sink.url(), log, timing);
  sender->offer(mark_added_event(7, 0, std::nullopt, "retried", 5));
  ASSERT_TRUE(sink.wait_for([](const auto& r) { return r.size() >= 4; }));
  sink.answer_with(204);
  ASSERT_TRUE(eventually([&] { return sender->delivered() == 1; }));
  EXPECT_EQ(log.count("webhook http://127.0.0.1:" + std::to_string(sink.port()) +
                      ": cannot deliver events: answered HTTP 503; trying again with back-off"),
            1u);
  EXPECT_EQ(log.count("delivering events again (0 dropped meanwhile)"), 1u);
  EXPECT_EQ(log.lines().size(), 2u);
  // Every try carried the same event; the path, which may hold a secret, is in no line.
  for (const SinkRequest& r : sink.requests())
    EXPECT_NE(r.body.find("\"retried\""), std::string::npos);
  EXPECT_EQ(log.count("/hook"), 0u);
}

TEST(WebhookSender, NothingListeningFillsTheQueueWhichDropsItsOldest) {
  LogLines log;
  WebhookTiming timing;
  timing.queue_capacity = 2;
  timing.retry_delays = {std::chrono::hours(1)};  // the stop ends this wait
  auto sender =
      start("http://127.0.0.1:" + std::to_string(testing::free_port()) + "/", log, timing);
  sender->offer(mark_added_event(1, 0, std::nullopt, "", 1));
  // The first event is in hand, waiting out its back-off; the queue fills behind it.
  ASSERT_TRUE(eventually([&] { return log.count("cannot deliver events") == 1; }));
  for (uint64_t id = 2; id <= 6; ++id) sender->offer(mark_added_event(id, 0, std::nullopt, "", 1));
  EXPECT_EQ(sender->dropped(), 3u);
  sender->stop();
  EXPECT_EQ(sender->delivered(), 0u);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(WebhookSender, AServerThatNeverAnswersIsTimedOutRetriedAndLetGoAtTheStop) {
  WebhookSink sink;
  sink.go_silent();
  LogLines log;
  WebhookTiming timing;
  timing.total_timeout = 200ms;
  timing.retry_delays = {10ms, std::chrono::hours(1)};
  auto sender = start(sink.url(), log, timing);
  sender->offer(gap_event(0, 10, 0.1, "overrun", 1));
  // Two tries, each abandoned at its timeout.
  ASSERT_TRUE(sink.wait_for([](const auto& r) { return r.size() >= 2; }));
  ASSERT_TRUE(eventually([&] { return log.count("Timeout was reached") == 1; }))
      << (log.lines().empty() ? "" : log.lines()[0]);

  // A third with no timeout to end it: the stop does.
  WebhookTiming patient;
  patient.total_timeout = std::chrono::hours(1);
  auto hung = start(sink.url(), log, patient);
  hung->offer(gap_event(0, 10, 0.1, "overrun", 1));
  ASSERT_TRUE(sink.wait_for([](const auto& r) { return r.size() >= 3; }));
  hung->stop();
  sender->stop();
  EXPECT_EQ(hung->delivered(), 0u);
}

}  // namespace
}  // namespace auralith
