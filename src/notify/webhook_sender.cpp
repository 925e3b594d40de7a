/*
 * Posts queued events one at a time through libcurl, on a worker thread that shares a State object
 * with the sender. offer() and the subscriber only push into the queue; run() pops an event, turns
 * it into JSON once and hands the same body to post() until a try succeeds, the retry delays run
 * out or a stop arrives. Stopping uses both the flag and the closed queue, because the thread may
 * be inside a transfer, waiting for an event or waiting between tries. The counters are atomic, so
 * they can be read while the thread works.
 */
#include "notify/webhook_sender.h"

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "notify/curl_global.h"

namespace auralith {

namespace {

struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Returning the full byte count tells libcurl the answer's body was consumed; any smaller number
// would make it abort the transfer with a write error.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

struct WebhookSender::State {
  WebhookUrl url;
  EventOrigin origin;
  NotifyLog log;
  WebhookTiming timing;
  std::shared_ptr<BoundedQueue<ServiceEvent>> queue;
  // The one transfer in flight runs on this handle, whose poll the stop
  // wakes (curl_multi_wakeup may be called from any thread).
  std::unique_ptr<CURLM, MultiFree> multi;
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> given_up{0};

  uint64_t dropped() const { return queue->dropped() + given_up.load(); }

  // POSTs `body`; nothing on a 2xx answer, else why not.
  std::optional<std::string> post(const std::string& body) {
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy) return "out of memory";
    std::unique_ptr<curl_slist, ListFree> headers;
    // "Expect:" without a value removes the header libcurl might otherwise add, which would have
    // it wait for a "100 Continue" before sending the body.
    for (const char* line : {"Content-Type: application/json", "Expect:"}) {
      curl_slist* grown = curl_slist_append(headers.get(), line);
      // A failed append leaves the old list intact and still owned by `headers`, so returning here
      // frees it.
      if (grown == nullptr) return "out of memory";
      (void)headers.release();
      // The append returns the same head once the list has an element, so without the release()
      // before it this reset would free the list it is about to keep.
      headers.reset(grown);
    }
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed: a 3xx status reaches the check at the end and counts as a
    // failure.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // curl_easy_setopt is variadic and reads a long here, hence the casts.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(timing.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timing.total_timeout.count()));
    curl_easy_setopt(e, CURLOPT_USERAGENT, "auralith/" AURALITH_VERSION);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    // libcurl keeps this pointer rather than a copy, so `body` must stay alive and unchanged until
    // the transfer ends.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);

    CURLM* m = multi.get();
    if (curl_multi_add_handle(m, e) != CURLM_OK) return "cannot start a transfer";
    std::optional<CURLcode> done;
    while (!done && !stopping.load()) {
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK) break;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) done = msg->data.result;
      }
      // With no transfer running and no result read, nothing more can arrive; leaving here avoids
      // polling forever.
      if (done || running == 0) break;
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    // The easy handle must leave the multi handle before `easy` frees it on return; the multi
    // handle is used again by the next post.
    curl_multi_remove_handle(m, e);
    // Checked before the result, so even a POST that was just answered counts as stopped, and
    // run() leaves without counting it.
    if (stopping.load()) return "stopped";
    if (!done) return "the transfer failed";
    if (*done != CURLE_OK) return curl_easy_strerror(*done);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return fmt::format("answered HTTP {}", status);
    return std::nullopt;
  }

  void run() {
    bool down = false;
    uint64_t dropped_when_down = 0;
    for (;;) {
      std::optional<ServiceEvent> event =
          queue->pop_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
      // No event means either that the hour passed, which just starts another wait, or that the
      // queue was closed, which ends the thread.
      if (!event) {
        if (queue->closed()) return;
        continue;
      }
      const std::string body = write_event_json(*event, origin);
      bool sent = false;
      for (size_t attempt = 0;; ++attempt) {
        std::optional<std::string> failure = post(body);
        if (stopping.load()) return;
        if (!failure) {
          sent = true;
          break;
        }
        // Only the first failure of an outage is logged. `down` stays set across events that are
        // given up, until one is delivered.
        if (!down) {
          down = true;
          dropped_when_down = dropped();
          notify_log(
              log, LogPriority::kWarning,
              fmt::format("webhook {}: cannot deliver events: {}; trying again with back-off",
                          url.shown, *failure));
        }
        // With the default delays of 1, 2 and 4 seconds, attempts 0 to 2 each wait and attempt 3
        // ends the loop: four tries in all.
        if (attempt >= timing.retry_delays.size()) break;
        if (queue->wait_closed_until(std::chrono::steady_clock::now() +
                                     timing.retry_delays[attempt])) {
          return;
        }
      }
      if (!sent) {
        given_up.fetch_add(1);
        continue;
      }
      delivered.fetch_add(1);
      if (down) {
        down = false;
        // The count covers this outage alone: 5 dropped when it began and 12 now gives 7.
        notify_log(log, LogPriority::kInfo,
                   fmt::format("webhook {}: delivering events again ({} dropped meanwhile)",
                               url.shown, dropped() - dropped_when_down));
      }
    }
  }
};

Result<std::unique_ptr<WebhookSender>> WebhookSender::start(WebhookUrl url, EventOrigin origin,
                                                            NotifyLog log, WebhookTiming timing) {
  init_curl_once();
  std::unique_ptr<WebhookSender> sender(new WebhookSender());
  auto state = std::make_shared<State>();
  state->queue = std::make_shared<BoundedQueue<ServiceEvent>>(timing.queue_capacity);
  state->multi.reset(curl_multi_init());
  if (!state->multi) return fail(AppError("failed to start the webhook thread: out of memory"));
  state->url = std::move(url);
  state->origin = std::move(origin);
  state->log = std::move(log);
  state->timing = std::move(timing);
  sender->state_ = state;
  Result<Worker> worker = Worker::start(
      "webhook", [state] { state->run(); },
      [state] {
        // The flag goes up before the two wake-ups; a thread woken first could see it still clear
        // and go back to polling.
        state->stopping.store(true);
        state->queue->close();
        curl_multi_wakeup(state->multi.get());
      });
  if (!worker) return fail(std::move(worker).error());
  sender->worker_ = std::move(*worker);
  return sender;
}

WebhookSender::~WebhookSender() { stop(); }

void WebhookSender::stop() { worker_.stop(); }

void WebhookSender::offer(const ServiceEvent& event) { state_->queue->push(event); }

EventHub::Subscriber WebhookSender::subscriber() const {
  return [queue = state_->queue](const ServiceEvent& event) { queue->push(event); };
}

uint64_t WebhookSender::delivered() const { return state_->delivered.load(); }

uint64_t WebhookSender::dropped() const { return state_->dropped(); }

}  // namespace auralith
