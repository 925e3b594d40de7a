#include "api/handler.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "codec/encode.h"
#include "codec/flac.h"
#include "readers/flac_window_stream.h"
#include "status/status_payload.h"

namespace auralith {
namespace {

constexpr std::string_view kText = "text/plain; charset=UTF-8";

template <RingSampleType S>
ApiContext<S> context_with(std::vector<S> samples, uint64_t capacity, uint16_t channels) {
  ApiContext<S> ctx{make_shared_recorder<S>(capacity),
                    RunFacts{.source_label = "mic:Test \"Mic\"",
                             .source_detail = "",
                             .format = {44100, channels, SampleTraits<S>::format},
                             .format_label = std::string(SampleTraits<S>::label),
                             .ring_bytes = capacity * sizeof(S),
                             .output = "",
                             .listen = ""}};
  auto guard = ctx.ring->lock();
  guard->push_slice(std::span<const S>(samples));
  return ctx;
}

// A mono i16 ring of capacity 8 holding 1..5.
ApiContext<int16_t> small_ring(uint16_t channels = 1) {
  return context_with<int16_t>({1, 2, 3, 4, 5}, 8, channels);
}

struct Expected {
  unsigned status;
  std::string_view content_type;
  std::string_view body;
};

// The whole body, a streamed window pulled to its end.
std::vector<uint8_t> body_of(ApiResponse& r) {
  std::string s = r.take_body();
  return {s.begin(), s.end()};
}

void expect_response(const ApiResponse& r, const Expected& e, const std::string& what) {
  EXPECT_EQ(r.status, e.status) << what;
  EXPECT_EQ(r.content_type, e.content_type) << what;
  EXPECT_EQ(r.body_text(), e.body) << what;
}

TEST(Handler, TextAnswersInOrderOfJudgement) {
  struct Case {
    const char* method;
    const char* target;
    Expected expected;
  } cases[] = {
      // The method is judged before anything else.
      {"POST", "/status", {405, kText, "method not allowed"}},
      {"OPTIONS", "/status", {405, kText, "method not allowed"}},
      {"get", "/status", {405, kText, "method not allowed"}},
      {"POST", "/no/such/path", {405, kText, "method not allowed"}},
      {"DELETE", ":99999", {405, kText, "method not allowed"}},
      // A marks target is judged by the path it resolves to.
      {"POST", "/marks/..", {405, kText, "method not allowed"}},
      {"DELETE", "/marks/..?u=%01", {405, kText, "method not allowed"}},
      {"DELETE", "/marks/./../status", {405, kText, "method not allowed"}},
      // Then the URL.
      {"GET", ":99999", {400, kText, "bad request: invalid port number"}},
      {"GET", "@", {400, kText, "bad request: empty host"}},
      // Then the path, exactly and case-sensitively.
      {"GET", "/STATUS", {404, kText, "not found"}},
      {"GET", "/status/", {404, kText, "not found"}},
      {"GET", "/read/?count_samples=1", {404, kText, "not found"}},
      {"GET", "/index.html", {404, kText, "not found"}},
      {"GET", "/peaks/?points=1", {404, kText, "not found"}},
      {"GET", "/st%61tus", {404, kText, "not found"}},
      // Then the parameters, before the ring is looked at.
      {"GET", "/read", {400, kText, "missing count_samples"}},
      {"GET",
       "/read?end_back_samples=-1&count_samples=1",
       {400, kText, "invalid end_back_samples"}},
      {"GET", "/read?count_samples=1&format=FLAC", {400, kText, "unsupported format: FLAC"}},
      // Then the window, before the encoding.
      {"GET", "/read?count_samples=10", {416, kText, "count_samples exceeds available samples"}},
      {"GET",
       "/read?end_back_samples=9&count_samples=1",
       {416, kText, "end_back_samples exceeds available samples"}},
      {"GET",
       "/read?end_back_samples=3&count_samples=3",
       {416, kText, "requested window exceeds available samples"}},
      {"GET",
       "/read?count_samples=18446744073709551615",
       {416, kText, "count_samples exceeds available samples"}},
  };
  auto ctx = small_ring();
  for (const auto& c : cases) {
    expect_response(handle_request(c.method, c.target, ctx), c.expected,
                    std::string(c.method) + " " + c.target);
  }
}

TEST(Handler, WavEncodingFailureComesAfterTheWindowCheck) {
  auto stereo = small_ring(2);
  expect_response(
      handle_request("GET", "/read?count_samples=3&format=wav", stereo),
      {500, kText, "The number of samples written is not a multiple of the number of channels."},
      "3 samples of 2 channels");
  // Beyond the stored samples: the window failure wins.
  expect_response(handle_request("GET", "/read?end_back_samples=4&count_samples=3", stereo),
                  {416, kText, "requested window exceeds available samples"}, "beyond");
  // Raw bytes have no frame check.
  auto raw = handle_request("GET", "/read?count_samples=3&format=raw", stereo);
  EXPECT_EQ(raw.status, 200u);
  EXPECT_EQ(body_of(raw).size(), 6u);
}

TEST(Handler, StatusDocument) {
  auto ctx = small_ring();
  // Anything in the query or fragment is ignored; dot segments resolve.
  for (const char* target : {"/status", "/status?x=1", "/status#top", "/a/../status"}) {
    auto r = handle_request("GET", target, ctx);
    ASSERT_EQ(r.status, 200u) << target;
    EXPECT_EQ(r.content_type, "application/json");
    auto expected = build_status_payload({8, 5, 5, 5, 5.0f / 32767.0f}, ctx.facts);
    EXPECT_EQ(r.body_text(), *write_status_json(expected)) << target;
  }
  // Nothing is cached, and without a push the document does not change.
  auto first = handle_request("GET", "/status", ctx);
  auto second = handle_request("GET", "/status", ctx);
  EXPECT_EQ(first.body_text(), second.body_text());
  {
    auto guard = ctx.ring->lock();
    const int16_t more[] = {6};
    guard->push_slice(more);
  }
  auto third = handle_request("GET", "/status", ctx);
  EXPECT_NE(third.body_text(), first.body_text());
  EXPECT_EQ(read_status_json(third.body_text())->total_written, 6u);
}

TEST(Handler, PoisonedHolder) {
  auto ctx = small_ring();
  testing::poison(*ctx.ring);
  expect_response(handle_request("GET", "/status", ctx), {500, kText, "recorder unavailable"},
                  "status");
  expect_response(handle_request("GET", "/read?count_samples=1", ctx),
                  {416, kText, "recorder unavailable"}, "read");
  // Parameters are still judged first.
  expect_response(handle_request("GET", "/read", ctx), {400, kText, "missing count_samples"},
                  "read without count");
}

TEST(Handler, EmptyWindows) {
  auto ctx = small_ring();
  auto empty_ring = context_with<int16_t>({}, 8, 1);
  for (auto* c : {&ctx, &empty_ring}) {
    for (const char* end_back : {"0", "99"}) {
      const std::string q = std::string("/read?count_samples=0&end_back_samples=") + end_back;
      auto raw = handle_request("GET", q + "&format=raw", *c);
      EXPECT_EQ(raw.status, 200u) << q;
      EXPECT_EQ(raw.content_type, "application/octet-stream");
      EXPECT_EQ(body_of(raw).size(), 0u);

      auto wav = handle_request("GET", q, *c);
      EXPECT_EQ(wav.status, 200u) << q;
      EXPECT_EQ(wav.content_type, "audio/wav");
      auto header_only = write_wav_bytes<int16_t>(44100, 1, {});
      ASSERT_TRUE(header_only.ok());
      EXPECT_TRUE(std::ranges::equal(body_of(wav), *header_only)) << q;
    }
  }
  // On an empty ring any non-empty window is out of range.
  EXPECT_EQ(handle_request("GET", "/read?count_samples=1", empty_ring).status, 416u);
}

// FLAC: refused with the parameters for a stream it cannot carry, whatever
// the window; otherwise judged like WAV (window first, then whole frames),
// and sent as a stream of unknown length under the response budget.
TEST(Handler, FlacAnswers) {
  const std::string_view kFloat =
      "FLAC has no lossless form for float samples; use format=wav or format=raw";
  auto floats = context_with<float>({0.5f, -0.5f}, 8, 1);
  expect_response(handle_request("GET", "/read?count_samples=1&format=flac", floats),
                  {400, kText, kFloat}, "f32");
  expect_response(handle_request("GET", "/read?count_samples=99&format=flac", floats),
                  {400, kText, kFloat}, "f32 beyond the stored samples");
  auto nine = context_with<int16_t>(std::vector<int16_t>(18, 7), 18, 9);
  expect_response(handle_request("GET", "/read?count_samples=9&format=flac", nine),
                  {400, kText,
                   "FLAC holds 1 to 8 channels; this stream has 9; use format=wav "
                   "or format=raw"},
                  "9 channels");

  auto stereo = small_ring(2);
  expect_response(
      handle_request("GET", "/read?count_samples=3&format=flac", stereo),
      {500, kText, "The number of samples written is not a multiple of the number of channels."},
      "3 samples of 2 channels");
  expect_response(
      handle_request("GET", "/read?end_back_samples=4&count_samples=3&format=flac", stereo),
      {416, kText, "requested window exceeds available samples"}, "beyond");

  auto ctx = context_with<uint16_t>({1, 2, 40000, 65535, 0}, 8, 1);
  ctx.budget = std::make_shared<ResponseBudget>(64 << 20);
  const WindowStreamPlan plan{0, 4, SliceFormat::Flac, 44100, 1, 44100 * kRescueSeconds};
  {
    auto flac = handle_request("GET", "/read?count_samples=4&format=flac", ctx);
    ASSERT_EQ(flac.status, 200u) << flac.body_text();
    EXPECT_EQ(flac.content_type, "audio/flac");
    auto* source = std::get_if<std::unique_ptr<BodySource>>(&flac.body);
    ASSERT_NE(source, nullptr);
    EXPECT_FALSE((*source)->size().has_value());
    EXPECT_EQ(ctx.budget->in_use(), flac_window_stream_memory<int16_t>(plan, 8));
    const std::vector<uint16_t> window = {2, 40000, 65535, 0};
    auto expected = write_flac_bytes<uint16_t>({44100, 1, SampleFormat::U16},
                                               std::span<const uint16_t>(window));
    ASSERT_TRUE(expected.ok());
    EXPECT_TRUE(std::ranges::equal(body_of(flac), *expected));
  }
  EXPECT_EQ(ctx.budget->in_use(), 0u);

  // A budget the stream does not fit: busy, not a bigger process.
  ctx.budget = std::make_shared<ResponseBudget>(flac_window_stream_memory<int16_t>(plan, 8) - 1);
  auto busy = handle_request("GET", "/read?count_samples=4&format=flac", ctx);
  EXPECT_EQ(busy.status, 503u);
  EXPECT_EQ(busy.header("Retry-After"), "1");
}

template <class S>
class HandlerTyped : public ::testing::Test {};
using SampleTypes = ::testing::Types<float, int16_t, uint16_t>;
TYPED_TEST_SUITE(HandlerTyped, SampleTypes);

TYPED_TEST(HandlerTyped, ReadsTheNewestSamplesInBothEncodings) {
  using S = TypeParam;
  // Capacity 4, six samples pushed: the ring wrapped and holds 3..6.
  std::vector<S> samples;
  for (int i = 1; i <= 6; ++i) samples.push_back(static_cast<S>(i * 1000));
  auto ctx = context_with<S>(samples, 4, 2);
  const std::vector<S> window = {samples[2], samples[3]};  // end_back 2, count 2

  auto raw = handle_request("GET", "/read?end_back_samples=2&count_samples=2&format=raw", ctx);
  ASSERT_EQ(raw.status, 200u) << raw.body_text();
  EXPECT_EQ(raw.content_type, "application/octet-stream");
  auto expected_raw = write_raw_bytes<S>(window);
  EXPECT_TRUE(std::ranges::equal(body_of(raw), expected_raw));

  auto wav = handle_request("GET", "/read?end_back_samples=2&count_samples=2", ctx);
  ASSERT_EQ(wav.status, 200u) << wav.body_text();
  EXPECT_EQ(wav.content_type, "audio/wav");
  auto expected_wav = write_wav_bytes<S>(44100, 2, window);
  ASSERT_TRUE(expected_wav.ok());
  EXPECT_TRUE(std::ranges::equal(body_of(wav), *expected_wav));

  auto status = read_status_json(handle_request("GET", "/status", ctx).body_text());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->sample_format, SampleTraits<S>::label);
  EXPECT_EQ(status->wraps, 1u);
  EXPECT_EQ(status->len, 4u);
}

TEST(Handler, RawI16IsLittleEndianSampleBytes) {
  auto ctx = context_with<int16_t>({1, -2, 0x1234, -32768, 7}, 8, 1);
  auto r = handle_request("GET", "/read?count_samples=4&format=raw", ctx);
  ASSERT_EQ(r.status, 200u);
  const uint8_t expected[] = {0xFE, 0xFF, 0x34, 0x12, 0x00, 0x80, 0x07, 0x00};
  EXPECT_TRUE(std::ranges::equal(body_of(r), expected));
}

// An i16 mono ring holding, at positions 0 .. 4, the values 0.5, -0.25, 0,
// -1 and 0.25 of full scale.
ApiContext<int16_t> peaks_ring() {
  return context_with<int16_t>({16384, -8192, 0, -32768, 8192}, 8, 1);
}

TEST(HandlerPeaks, Answers) {
  const std::string_view json = "application/json";
  struct Case {
    const char* target;
    Expected expected;
  } cases[] = {
      // Bucket edges: 5 samples in 2 buckets are [0,2) and [2,5).
      {"/peaks?points=2",
       {200, json, R"({"start":0,"end":5,"min":[-0.25,-1],"max":[0.5,0.25],"gaps":[]})"}},
      // A single point covers everything.
      {"/peaks?points=1", {200, json, R"({"start":0,"end":5,"min":[-1],"max":[0.5],"gaps":[]})"}},
      // More points than samples: one bucket per sample.
      {"/peaks?points=10000",
       {200, json,
        R"({"start":0,"end":5,"min":[0.5,-0.25,0,-1,0.25],"max":[0.5,-0.25,0,-1,0.25],"gaps":[]})"}},
      {"/peaks?points=2&start=1&end=4",
       {200, json, R"({"start":1,"end":4,"min":[-0.25,-1],"max":[-0.25,0],"gaps":[]})"}},
      {"/peaks?points=3&start=5",
       {200, json, R"({"start":5,"end":5,"min":[],"max":[],"gaps":[]})"}},
      // Bad parameters, judged in order, before the ring.
      {"/peaks", {400, kText, "missing points"}},
      {"/peaks?start=1", {400, kText, "missing points"}},
      {"/peaks?points=0", {400, kText, "invalid points"}},
      {"/peaks?points=10001", {400, kText, "invalid points"}},
      {"/peaks?points=-1", {400, kText, "invalid points"}},
      {"/peaks?points=2&start=x", {400, kText, "invalid start"}},
      {"/peaks?points=2&end=1.5&start=-1", {400, kText, "invalid start"}},
      {"/peaks?points=2&end=", {400, kText, "invalid end"}},
      {"/peaks?points=2&start=4&end=2", {400, kText, "start is later than end"}},
      {"/peaks?from=1", {400, kText, "missing points"}},
      {"/peaks?points=2&from=x", {400, kText, "invalid from"}},
      {"/peaks?points=2&to=5", {400, kText, "missing from"}},
      {"/peaks?points=2&from=5&start=1", {400, kText, "start cannot be combined with from"}},
      {"/peaks?points=2&to=5&end=1", {400, kText, "end cannot be combined with to"}},
      {"/peaks?points=2&from=5&to=x", {400, kText, "invalid to"}},
      {"/peaks?points=2&from=10&to=5", {400, kText, "from is later than to"}},
      // A range the ring does not hold.
      {"/peaks?points=2&end=6", {416, kText, "range not held: the ring holds positions 0 to 5"}},
      {"/peaks?points=2&start=6", {416, kText, "range not held: the ring holds positions 0 to 5"}},
      {"/peaks?points=2&start=18446744073709551615",
       {416, kText, "range not held: the ring holds positions 0 to 5"}},
  };
  auto ctx = peaks_ring();
  for (const auto& c : cases) {
    auto r = handle_request("GET", c.target, ctx);
    expect_response(r, c.expected, c.target);
    if (r.status == 200) {
      EXPECT_EQ(r.header("Cache-Control"), "no-store") << c.target;
    }
  }
  // Once the ring wraps, the oldest positions are gone.
  {
    auto guard = ctx.ring->lock();
    const int16_t more[] = {1, 2, 3, 4, 5};
    guard->push_slice(more);
  }
  expect_response(handle_request("GET", "/peaks?points=2&start=1", ctx),
                  {416, kText, "range not held: the ring holds positions 2 to 10"}, "wrapped");
  testing::poison(*ctx.ring);
  expect_response(handle_request("GET", "/peaks?points=2", ctx),
                  {416, kText, "recorder unavailable"}, "poisoned");
}

TEST(HandlerPage, OneDocumentUnderAStrictPolicy) {
  auto ctx = small_ring();
  ctx.facts.status_ms = 250;
  for (const char* target : {"/", "/?x=1"}) {
    auto r = handle_request("GET", target, ctx);
    ASSERT_EQ(r.status, 200u) << target;
    EXPECT_EQ(r.content_type, "text/html; charset=UTF-8");
    const std::string html(r.body_text());
    EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
    // The run's refresh interval is filled in.
    EXPECT_NE(html.find(R"(<meta name="auralith-status-ms" content="250">)"), std::string::npos);
    // Script and style are inline and nothing is fetched from elsewhere.
    EXPECT_NE(html.find("<script>"), std::string::npos);
    EXPECT_NE(html.find("<style>"), std::string::npos);
    EXPECT_EQ(html.find("<script src"), std::string::npos);
    EXPECT_EQ(html.find("http://"), std::string::npos);
    EXPECT_EQ(html.find("https://"), std::string::npos);
    // No inline event handler attributes (the policy would block them).
    for (const char* attr : {" onclick=", " onload=", " onsubmit=", " onchange=", " oninput="}) {
      EXPECT_EQ(html.find(attr), std::string::npos) << attr;
    }

    auto csp = r.header("Content-Security-Policy");
    ASSERT_TRUE(csp);
    const std::string policy(*csp);
    EXPECT_EQ(policy.rfind("default-src 'none'; script-src 'sha256-", 0), 0u) << policy;
    EXPECT_NE(policy.find("; style-src 'sha256-"), std::string::npos) << policy;
    EXPECT_NE(policy.find("; connect-src 'self';"), std::string::npos) << policy;
    EXPECT_NE(policy.find("; media-src 'self' blob:;"), std::string::npos) << policy;
    EXPECT_NE(policy.find("; frame-ancestors 'none'"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
  // Other routes carry no page policy: /status no header of its own but
  // Content-Type and that it is not to be cached, /read besides those only
  // the ones saying what its window holds and the file it is saved as.
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(handle_request("GET", "/status", ctx).headers,
            (Headers{{"Cache-Control", "no-store"}}));
  for (const auto& [name, value] : handle_request("GET", "/read?count_samples=1", ctx).headers) {
    EXPECT_TRUE(name.starts_with("Auralith-") || name == "Content-Disposition" ||
                name == "Cache-Control")
        << name;
  }
  EXPECT_EQ(handle_request("POST", "/", ctx).status, 405u);
}

// The one request a service with a token answers without it is the one the
// router answers with the page: the same target parse decides both.
TEST(HandlerPage, OnlyThePageIsAskedForWithoutTheToken) {
  auto ctx = small_ring();
  struct Case {
    const char* method;
    const char* target;
    bool page;
  } cases[] = {
      {"GET", "/", true},
      {"GET", "/?x=1", true},
      {"GET", "/#token=abc", true},  // a fragment in a target is ignored, as by the router
      {"GET", "/./", true},          // the URL rules make these "/"
      {"GET", "/status/..", true},
      {"GET", "/%2e/", true},
      {"HEAD", "/", true},  // the page's head, which holds nothing either
      {"POST", "/", false},
      {"GET", "//", false},
      {"GET", "/status", false},
      {"GET", "/peaks?points=2", false},
      {"GET", "/read?count_samples=1", false},
      {"GET", "/index.html", false},
      {"GET", ":99999", false},  // not parseable
  };
  for (const Case& c : cases) {
    EXPECT_EQ(asks_for_page(c.method, c.target), c.page) << c.method << " " << c.target;
    const ApiResponse r = handle_request(c.method, c.target, ctx);
    EXPECT_EQ(r.status == 200 && r.content_type.starts_with("text/html"), c.page)
        << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace auralith
