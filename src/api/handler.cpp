#include "api/handler.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/archive_status_document.h"
#include "api/clip_query.h"
#include "api/clips_document.h"
#include "api/file_body.h"
#include "api/gaps_document.h"
#include "api/mark_request.h"
#include "api/marks_document.h"
#include "api/metrics_document.h"
#include "api/page_asset.h"
#include "api/peaks_document.h"
#include "api/peaks_request.h"
#include "api/prometheus_text.h"
#include "api/read_address.h"
#include "api/read_request.h"
#include "api/route_parameters.h"
#include "api/stream_request.h"
#include "archive/archive_overview.h"
#include "archive/archive_window.h"
#include "codec/flac.h"
#include "codec/wav_cues.h"
#include "core/unsigned_decimal.h"
#include "core/wall_time.h"
#include "readers/flac_window_stream.h"
#include "readers/live_stream.h"
#include "readers/window_stream.h"
#include "ring/ring_cursor.h"
#include "ring/ring_marks.h"
#include "ring/ring_state.h"
#include "status/status_payload.h"
#include "url/url.h"

namespace auralith {

namespace {

// Request targets are resolved as if sent to this fixed origin.
constexpr std::string_view kBaseUrl = "http://localhost";

Result<Url> resolve_target(std::string_view target) {
  std::string joined(kBaseUrl);
  joined += target;
  return parse_url(joined);
}

ApiResponse text(unsigned status, std::string body) {
  return {status, std::string(kTextPlain), std::move(body)};
}

// An answer that changes with every request, never to be cached.
ApiResponse no_store(ApiResponse r) {
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

// The id of one item of a collection: the decimal after `prefix`
// ("/marks/", "/clips/"); none for any other path.
std::optional<uint64_t> item_id(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return std::nullopt;
  auto parsed = parse_unsigned_decimal(path.substr(prefix.size()));
  if (!parsed) return std::nullopt;
  return *parsed;
}

// A request that cannot be served right now: the client may try again.
ApiResponse busy(std::string why) {
  ApiResponse r = text(503, "busy: " + std::move(why));
  r.headers.emplace_back("Retry-After", "1");
  return r;
}

ApiResponse out_of_memory() { return busy("out of memory for this response; try again shortly"); }

// A stream together with its share of the response budget, given back when
// the response ends however it ends.
class BudgetedBody : public BodySource {
 public:
  BudgetedBody(std::unique_ptr<BodySource> inner,
               std::optional<ResponseBudget::Reservation> reservation)
      : inner_(std::move(inner)), reservation_(std::move(reservation)) {}
  std::optional<uint64_t> size() const override { return inner_->size(); }
  Result<std::span<const uint8_t>> next() override { return inner_->next(); }
  bool endless() const override { return inner_->endless(); }

 private:
  std::unique_ptr<BodySource> inner_;
  std::optional<ResponseBudget::Reservation> reservation_;
};

// The body of an answer to HEAD: the length of the body the GET gets (none
// when that one is sent in chunks), and no bytes.
class HeadBody : public BodySource {
 public:
  explicit HeadBody(std::optional<uint64_t> size) : size_(size) {}
  std::optional<uint64_t> size() const override { return size_; }
  Result<std::span<const uint8_t>> next() override { return std::span<const uint8_t>(); }

 private:
  std::optional<uint64_t> size_;
};

// The answer to HEAD made of the GET's: its status and headers, its body's
// length, and no body.
void drop_body(ApiResponse& r) {
  std::optional<uint64_t> size;
  if (auto* source = std::get_if<std::unique_ptr<BodySource>>(&r.body)) {
    size = *source != nullptr ? (*source)->size() : std::optional<uint64_t>(0);
  } else {
    size = r.body_bytes().size();
  }
  r.body = std::make_unique<HeadBody>(size);
  r.window_seconds = std::nullopt;
}

// The name a window is saved under, as the page names its downloads: the
// UTC time of its first sample to the millisecond, with '-' for ':' (which
// some file systems refuse), or its position where no time is known.
std::string window_file_name(const std::optional<UnixNanos>& start_time, uint64_t start,
                             SliceFormat format) {
  const std::string_view ext = format == SliceFormat::Flac  ? "flac"
                               : format == SliceFormat::Raw ? "raw"
                                                            : "wav";
  if (!start_time) return fmt::format("auralith-position-{}.{}", start, ext);
  std::string stamp = format_rfc3339_micros(*start_time);
  stamp.erase(stamp.size() - 4, 3);  // "…05.123456Z" -> "…05.123Z"
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  return fmt::format("auralith-{}.{}", stamp, ext);
}

void attachment_header(ApiResponse& r, const std::optional<UnixNanos>& start_time, uint64_t start,
                       SliceFormat format) {
  r.headers.emplace_back(
      "Content-Disposition",
      fmt::format("attachment; filename=\"{}\"", window_file_name(start_time, start, format)));
}

// A window's body, whichever stream encodes it, and what it holds as the
// stream placed it.
struct OpenedWindow {
  std::unique_ptr<BodySource> body;
  PlacedWindow window;
};

template <class Stream, RingSampleType S>
Result<OpenedWindow, WindowFailure> open_window(SharedRecorderPtr<S> ring, PlacedWindow placed,
                                                const WindowStreamPlan& plan) {
  auto stream = Stream::open(std::move(ring), std::move(placed), plan);
  if (!stream) return fail(std::move(stream).error());
  OpenedWindow opened{nullptr, (*stream)->window()};
  opened.body = std::move(stream).value();
  return opened;
}

template <RingSampleType S>
ApiResponse serve_status(const ApiContext<S>& ctx) {
  auto state = read_ring_state(*ctx.ring);
  if (!state) return text(500, state.error().message());
  auto payload = build_status_payload(state->counters, ctx.facts);
  auto json = write_status_json(payload);
  if (!json) return text(500, "serialization error: " + json.error().message());
  if (const ArchiveStats* a = ctx.facts.archive.get()) {
    json->pop_back();  // the closing brace
    *json += ",\"archive\":" + write_archive_status_json(*a, ctx.facts.format) + "}";
  }
  return no_store({200, "application/json", std::move(json).value()});
}

// A window that cannot be sent: 400 when the parameters cannot name a
// window of this stream, 500 when the WAV format cannot hold it, 416 when
// it is not (wholly) held, saying the oldest position held where the
// request named positions or times.
ApiResponse window_failure(const WindowFailure& failure) {
  const unsigned status = failure.kind == WindowFailure::Kind::Encoding     ? 500
                          : failure.kind == WindowFailure::Kind::BadRequest ? 400
                                                                            : 416;
  ApiResponse r = text(status, failure.error.message());
  if (failure.oldest) r.headers.emplace_back("Auralith-Oldest", std::to_string(*failure.oldest));
  return r;
}

// The headers every window's answer carries.
void window_headers(ApiResponse& r, uint64_t start, uint64_t count,
                    const std::optional<UnixNanos>& start_time, const std::vector<Gap>& gaps) {
  r.headers.emplace_back("Auralith-Start", std::to_string(start));
  r.headers.emplace_back("Auralith-Samples", std::to_string(count));
  if (start_time) r.headers.emplace_back("Auralith-Start-Time", format_rfc3339_micros(*start_time));
  r.headers.emplace_back("Auralith-Gaps", gaps_header_value(gaps));
}

// The headers of a window of the ring's as `w` places it.
void window_answer_headers(ApiResponse& r, const PlacedWindow& w, SliceFormat format,
                           const StreamFormat& f) {
  window_headers(r, w.placement.start, w.placement.count, w.start_time, w.gaps);
  if (format == SliceFormat::Wav) {
    // The chunks of the marks inside follow the samples: a client that
    // expects the length of the samples alone adds these.
    const size_t marks_bytes =
        wav_cue_chunks(wav_cues_for(w.marks, w.placement.start, w.placement.count, f.channels))
            .size();
    if (marks_bytes > 0)
      r.headers.emplace_back("Auralith-Marks-Bytes", std::to_string(marks_bytes));
  }
  attachment_header(r, w.start_time, w.placement.start, format);
  r.headers.emplace_back("Cache-Control", "no-store");
}

// The archive's gaps that are silence in the audio, as the ring records
// them; stretches the archive lacks are not among them.
std::vector<Gap> filled_gaps(const std::vector<ArchiveGap>& archived) {
  std::vector<Gap> gaps;
  for (const ArchiveGap& g : archived) {
    for (GapCause cause : kGapCauses) {
      if (g.position && gap_cause_label(cause) == g.cause)
        gaps.push_back({*g.position, g.samples, cause, g.start});
    }
  }
  return gaps;
}

// A window by position or by clock whose start the ring no longer holds,
// served from the archive (and the ring after it), when the archive holds
// it whole; nothing when it does not, and the ring's refusal stands.
template <RingSampleType S>
std::optional<ApiResponse> serve_archived_read(const ApiContext<S>& ctx, const ReadQuery& query,
                                               bool head) {
  if (!ctx.facts.archive) return std::nullopt;
  const StreamFormat& f = ctx.facts.format;
  auto state = read_ring_state(*ctx.ring);
  if (!state) return std::nullopt;
  const RingCounters& c = state->counters;
  const ArchiveLocation where{ctx.facts.archive_dir,
                              ctx.facts.archive->run.load(std::memory_order_relaxed)};
  auto plan =
      plan_archive_window(where, query.address, f, c.total_written - c.len, c.total_written);
  if (!plan) return text(500, "failed to read the archive: " + plan.error().message());
  if (!*plan) return std::nullopt;
  std::optional<ResponseBudget::Reservation> held;
  if (ctx.budget) {
    const uint64_t need = archive_window_memory(query.format, f);
    held = ResponseBudget::try_reserve(ctx.budget, need);
    if (!held) {
      return busy(fmt::format(
          "responses in flight hold {} of the {} bytes of response memory and this read needs {}; "
          "try again shortly",
          ctx.budget->in_use(), ctx.budget->limit(), need));
    }
  }
  ArchiveWindowPlan& p = **plan;
  const std::vector<Gap> gaps = filled_gaps(p.gaps);
  ApiResponse r{200, std::string(slice_media_type(query.format)), std::string()};
  window_headers(r, p.start, p.count, p.start_time, gaps);
  attachment_header(r, p.start_time, p.start, query.format);
  r.headers.emplace_back("Cache-Control", "no-store");
  r.window_seconds = samples_to_seconds(p.count, f);
  if (head) {
    // No segment is opened for an answer without a body.
    r.body = std::make_unique<HeadBody>(archive_window_size<S>(p, query.format, f));
    return r;
  }
  auto stream = ArchiveWindowStream<S>::open(std::move(p), ctx.ring, query.format, f);
  if (!stream) return text(500, stream.error().message());
  r.body = std::make_unique<BudgetedBody>(std::move(stream).value(), std::move(held));
  return r;
}

// For HEAD (`head`), the window is placed and judged as for GET, and its
// length found, but not a sample is copied.
template <RingSampleType S>
ApiResponse serve_read(const ApiContext<S>& ctx, const Url& url, bool head) {
  auto query = parse_read_query(build_query_map(url.query.value_or("")));
  if (!query) return text(400, query.error().message());

  const StreamFormat& f = ctx.facts.format;
  if (query->format == SliceFormat::Flac) {
    // A stream FLAC cannot carry (float samples, more than 8 channels) is the
    // request's fault whatever the window: judged with the parameters.
    if (Status fits = check_flac_stream(f); !fits) {
      return text(400, fits.error().message() + "; use format=wav or format=raw");
    }
  }
  WindowStreamPlan plan{
      .format = query->format,
      .sample_rate = f.sample_rate,
      .channels = f.channels,
      .horizon_samples = static_cast<uint64_t>(f.sample_rate) * f.channels * kRescueSeconds,
  };
  std::optional<ResponseBudget::Reservation> held;
  // The memory the window's stream holds, reserved before the copy begins;
  // a refusal when the budget cannot spare it.
  auto reserve = [&]() -> std::optional<ApiResponse> {
    if (!ctx.budget) return std::nullopt;
    const uint64_t capacity = ctx.facts.ring_bytes / sizeof(S);
    const uint64_t need = query->format == SliceFormat::Flac
                              ? flac_window_stream_memory<S>(plan, capacity)
                              : window_stream_memory<S>(plan, capacity);
    held = ResponseBudget::try_reserve(ctx.budget, need);
    if (held) return std::nullopt;
    return busy(fmt::format(
        "responses in flight hold {} of the {} bytes of response memory and this read needs {}; "
        "try again shortly",
        ctx.budget->in_use(), ctx.budget->limit(), need));
  };
  // The original form is sized by its parameters, so the budget is asked
  // before the ring is touched. Durations, times and positions are sized by
  // their placement, which fixes the window's length (and for times and
  // positions the samples themselves).
  const auto* back = std::get_if<CountBack>(&query->address);
  if (back) {
    plan.end_back_samples = back->end_back_samples;
    plan.count_samples = back->count_samples;
    if (auto refused = reserve()) return std::move(*refused);
  }
  auto placed = place_in_ring(*ctx.ring, query->address, f);
  if (!placed) {
    if (placed.error().kind == WindowFailure::Kind::OutOfRange) {
      if (auto archived = serve_archived_read(ctx, *query, head)) return std::move(*archived);
    }
    return window_failure(placed.error());
  }
  if (!back) {
    plan.end_back_samples = placed->end_back();
    plan.count_samples = placed->placement.count;
    if (auto refused = reserve()) return std::move(*refused);
  }
  if (head) {
    auto size = window_body_size<S>(*placed, plan);
    if (!size) return window_failure(size.error());
    ApiResponse r{200, std::string(slice_media_type(query->format)), std::string()};
    window_answer_headers(r, *placed, query->format, f);
    r.body = std::make_unique<HeadBody>(*size);
    return r;
  }
  auto window = query->format == SliceFormat::Flac
                    ? open_window<FlacWindowStream<S>>(ctx.ring, std::move(placed).value(), plan)
                    : open_window<WindowStream<S>>(ctx.ring, std::move(placed).value(), plan);
  if (!window) return window_failure(window.error());

  ApiResponse r{200, std::string(slice_media_type(query->format)), std::string()};
  const PlacedWindow& w = window->window;
  window_answer_headers(r, w, query->format, f);
  r.window_seconds = samples_to_seconds(w.placement.count, f);
  r.body = std::make_unique<BudgetedBody>(std::move(window->body), std::move(held));
  return r;
}

// A live stream that says in the service's log why it ended, when it
// ended by itself (its client fell a ring behind, the recorder failed).
class LoggedStream : public BodySource {
 public:
  LoggedStream(std::unique_ptr<BodySource> inner, uint64_t start, ApiLog log)
      : inner_(std::move(inner)), start_(start), log_(std::move(log)) {}
  std::optional<uint64_t> size() const override { return std::nullopt; }
  bool endless() const override { return true; }
  Result<std::span<const uint8_t>> next() override {
    auto piece = inner_->next();
    if (!piece && log_) {
      log_(fmt::format("stream from position {} ended: {}", start_, piece.error().message()));
    }
    return piece;
  }

 private:
  std::unique_ptr<BodySource> inner_;
  uint64_t start_;
  ApiLog log_;
};

// Where a stream starts, as a window from there to the newest sample, so
// the ring judges it as /read judges the same names.
WindowAddress stream_window(const StreamStart& start) {
  if (const auto* ago = std::get_if<StreamSecondsAgo>(&start)) {
    return DurationBack{DecimalSeconds{}, ago->seconds};
  }
  if (const auto* p = std::get_if<StreamFromPosition>(&start)) return FromPosition{p->start, {}};
  if (const auto* c = std::get_if<StreamFromClock>(&start)) return ClockSpan{c->from, std::nullopt};
  return CountBack{0, 0};
}

// For HEAD (`head`), the start is placed and judged as for GET, but no
// stream is opened.
template <RingSampleType S>
ApiResponse serve_stream(const ApiContext<S>& ctx, const Url& url, bool head) {
  auto query = parse_stream_query(build_query_map(url.query.value_or("")));
  if (!query) return text(400, query.error().message());
  const StreamFormat& f = ctx.facts.format;
  if (query->format == LiveEncoding{SliceFormat::Flac}) {
    if (Status fits = check_flac_stream(f); !fits) {
      return text(400, fits.error().message() + "; use format=wav or format=raw");
    }
  }
  std::optional<ResponseBudget::Reservation> held;
  if (ctx.budget) {
    const uint64_t need = live_stream_memory<S>(query->format, f);
    held = ResponseBudget::try_reserve(ctx.budget, need);
    if (!held) {
      return busy(fmt::format(
          "responses in flight hold {} of the {} bytes of response memory and this stream needs "
          "{}; try again shortly",
          ctx.budget->in_use(), ctx.budget->limit(), need));
    }
  }
  auto placed = place_in_ring(*ctx.ring, stream_window(query->start), f);
  if (!placed) {
    WindowFailure failure = std::move(placed).error();
    if (std::holds_alternative<StreamSecondsAgo>(query->start) &&
        failure.kind == WindowFailure::Kind::OutOfRange) {
      failure.error = AppError("seconds_ago exceeds available samples");
    }
    return window_failure(failure);
  }
  const uint64_t start = placed->placement.start;
  auto start_headers = [&](ApiResponse& r) {
    r.headers.emplace_back("Auralith-Start", std::to_string(start));
    if (placed->start_time) {
      r.headers.emplace_back("Auralith-Start-Time", format_rfc3339_micros(*placed->start_time));
    }
    r.headers.emplace_back("Cache-Control", "no-store");
  };
  if (head) {
    ApiResponse r{200, std::string(live_media_type(query->format)), std::string()};
    start_headers(r);
    r.body = std::make_unique<HeadBody>(std::nullopt);
    return r;
  }
  auto stream = LiveStream<S>::open(ctx.ring, start, query->format, f);
  if (!stream) return text(500, stream.error().message());

  ApiResponse r{200, std::string(live_media_type(query->format)), std::string()};
  start_headers(r);
  r.body = std::make_unique<BudgetedBody>(
      std::make_unique<LoggedStream>(std::move(stream).value(), start, ctx.log), std::move(held));
  return r;
}

template <RingSampleType S>
ApiResponse serve_gaps(const ApiContext<S>& ctx) {
  auto state = read_ring_state(*ctx.ring, /*with_gaps=*/true);
  if (!state) return text(500, state.error().message());
  return no_store({200, "application/json", write_gaps_json(state->gaps, ctx.facts.format)});
}

template <RingSampleType S>
ApiResponse serve_metrics(const ApiContext<S>& ctx, const HttpStats* http) {
  auto state = read_ring_state(*ctx.ring);
  if (!state) return text(500, state.error().message());
  RingMetrics ring;
  ring.counters = state->counters;
  ring.gaps = state->gap_totals;
  const HttpStats no_traffic;
  return {200, std::string(kPrometheusContentType),
          write_metrics(ctx.facts, AURALITH_VERSION, ring, http != nullptr ? *http : no_traffic)};
}

// POST /marks, GET /marks and DELETE /marks/ID.
template <RingSampleType S>
ApiResponse serve_marks(std::string_view method, const ApiContext<S>& ctx, const Url& url) {
  std::optional<uint64_t> id;
  if (url.path != "/marks") {
    id = item_id(url.path, "/marks/");
    if (!id) return text(404, "not found");
  }
  // A change is kept in the ring file (when there is one) before it is
  // answered, so a mark the client was told of survives a kill.
  auto kept = [&](ApiResponse r) {
    if (Status saved = save_marks(*ctx.ring); !saved) {
      return text(500, "the change was made but could not be kept: " + saved.error().message());
    }
    return r;
  };
  if (id) {
    if (method != "DELETE") return text(405, "method not allowed");
    auto deleted = delete_mark(*ctx.ring, *id);
    if (!deleted) return text(503, deleted.error().message());
    if (!*deleted) return text(404, fmt::format("no mark {} is held", *id));
    return kept(no_store({204, std::string(kTextPlain), std::string()}));
  }
  if (method == "GET") {
    auto marks = held_marks(*ctx.ring);
    if (!marks) return text(503, marks.error().message());
    std::vector<ListedMark> listed;
    for (Mark& m : *marks) listed.push_back({std::move(m), std::nullopt});
    // A mark the ring has overwritten, or an earlier run's, is still held by
    // a clip that keeps its stretch; each is listed once, named by the clip,
    // oldest first.
    if (ctx.clips) {
      for (const ClipInfo& clip : ctx.clips->clips()) {
        const bool this_run = clip.start_time && *clip.start_time >= ctx.facts.started_at;
        for (const Mark& m : clip.marks) {
          const auto same = [&](const ListedMark& l) {
            return l.mark == m && (!l.clip || l.clip->this_run == this_run);
          };
          if (std::find_if(listed.begin(), listed.end(), same) == listed.end()) {
            listed.push_back({m, MarkInClip{clip.id, this_run}});
          }
        }
      }
      std::stable_sort(listed.begin(), listed.end(), [](const ListedMark& a, const ListedMark& b) {
        return a.mark.position != b.mark.position ? a.mark.position < b.mark.position
                                                  : a.mark.id < b.mark.id;
      });
    }
    return no_store(
        {200, "application/json", write_marks_json(std::span<const ListedMark>(listed))});
  }
  if (method != "POST") return text(405, "method not allowed");
  auto request = parse_mark_request(build_query_map(url.query.value_or("")));
  if (!request) return text(400, request.error().message());
  auto mark = add_mark(*ctx.ring, request->point, std::move(request->label), ctx.facts.format);
  if (!mark) {
    const WindowFailure& f = mark.error();
    if (f.kind == WindowFailure::Kind::Unavailable) return text(503, f.error.message());
    return window_failure(f);
  }
  ApiResponse added = kept(no_store({201, "application/json", write_mark_json(*mark)}));
  if (added.status == 201) {
    added.headers.emplace_back("Location", fmt::format("/marks/{}", mark->id));
    publish_event(ctx.events.get(), mark_added_event(mark->id, mark->position, mark->time,
                                                     mark->label, realtime_now()));
  }
  return added;
}

// POST /clips, GET /clips, GET /clips/ID (the file) and DELETE /clips/ID.
template <RingSampleType S>
ApiResponse serve_clips(std::string_view method, const ApiContext<S>& ctx, const Url& url) {
  if (!ctx.clips) return text(404, "not found");
  std::optional<uint64_t> id;
  if (url.path != "/clips") {
    id = item_id(url.path, "/clips/");
    if (!id) return text(404, "not found");
  }
  ClipKeeper& keeper = *ctx.clips;
  if (id) {
    if (method == "DELETE") {
      auto deleted = keeper.delete_clip(*id);
      if (!deleted) return text(500, deleted.error().message());
      if (!*deleted) return text(404, fmt::format("no clip {} is kept", *id));
      return no_store({204, std::string(kTextPlain), std::string()});
    }
    if (method != "GET") return text(405, "method not allowed");
    std::optional<ClipInfo> clip = keeper.clip(*id);
    if (!clip) return text(404, fmt::format("no clip {} is kept", *id));
    if (clip->state == ClipState::Failed) {
      return text(410, fmt::format("clip {} failed: {}", *id, clip->reason));
    }
    if (clip->state == ClipState::Pending) {
      return text(409, fmt::format("clip {} is pending: it is saved once position {} is captured",
                                   *id, clip->end()));
    }
    auto body = open_file_body(clip->path);
    if (!body) return text(404, fmt::format("the file of clip {} is gone", *id));
    const std::string name = clip->path.substr(clip->path.rfind('/') + 1);
    ApiResponse r{200, name.ends_with(".flac") ? "audio/flac" : "audio/wav", std::string()};
    r.headers.emplace_back("Content-Disposition", fmt::format("attachment; filename=\"{}\"", name));
    r.headers.emplace_back("Cache-Control", "no-store");
    r.body = std::move(body).value();
    return r;
  }
  if (method == "GET") {
    const std::vector<ClipInfo> clips = keeper.clips();
    return no_store({200, "application/json", write_clips_json(clips)});
  }
  if (method != "POST") return text(405, "method not allowed");
  return keep_clip_answer(keeper, url.query.value_or(""), ClipCause::Api);
}

}  // namespace

ApiResponse keep_clip_answer(ClipKeeper& keeper, std::string_view query, ClipCause cause) {
  auto request = parse_clip_query(build_query_map(query));
  if (!request) return text(400, request.error().message());
  auto kept = keeper.keep_clip(*request, cause);
  if (!kept) {
    const ClipFailure& f = kept.error();
    const unsigned status = f.kind == ClipFailure::Kind::BadRequest   ? 400
                            : f.kind == ClipFailure::Kind::NotFound   ? 404
                            : f.kind == ClipFailure::Kind::OutOfRange ? 416
                                                                      : 503;
    return text(status, f.error.message());
  }
  return no_store({202, "application/json", write_clip_json(*kept)});
}

namespace {

// The page, with the run's refresh interval filled in.
ApiResponse serve_page(const RunFacts& facts) {
  const PageAsset& page = page_asset();
  std::string html(page.html);
  constexpr std::string_view kMark = "__STATUS_MS__";
  if (auto at = html.find(kMark); at != std::string::npos) {
    html.replace(at, kMark.size(), std::to_string(facts.status_ms));
  }
  ApiResponse r{200, "text/html; charset=UTF-8", std::move(html)};
  r.headers = {
      {"Content-Security-Policy", std::string(page.content_security_policy)},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
  };
  return r;
}

// An overview by clock whose start the ring no longer holds, when the
// service keeps an archive: the time before the ring from the segments'
// stored summaries, the rest from the ring, in equal slices of time (at the
// ring's edge, a slice goes to the archive). Nothing when the ring's
// refusal stands: no archive, no ring times, an end the run has not
// reached, or a span that neither the archive nor the ring touches.
template <RingSampleType S>
std::optional<ApiResponse> serve_archived_peaks(const ApiContext<S>& ctx, const ClockSpan& clock,
                                                uint32_t points) {
  if (!ctx.facts.archive) return std::nullopt;
  const StreamFormat& f = ctx.facts.format;
  const uint64_t ch = std::max<uint16_t>(f.channels, 1);
  // What the ring holds and when; nothing yet just after the start.
  auto held = place_in_ring(*ctx.ring, WindowAddress(PositionSpan{}), f);
  const bool ring_held = held && held->start_time && held->end_time && held->placement.count > 0;
  if (!clock.to && !ring_held) return std::nullopt;
  const UnixNanos from = clock.from;
  const UnixNanos to = clock.to ? *clock.to : *held->end_time;
  // A time not recorded yet is the ring's to refuse.
  if (to > (ring_held ? *held->end_time : realtime_now()) || to < from) return std::nullopt;
  const auto frames = static_cast<uint64_t>(static_cast<unsigned __int128>(to - from) *
                                            f.sample_rate / kNanosPerSecond);
  const uint32_t n = peak_bucket_count(frames * ch, f.channels, points);
  auto edge = [&](uint32_t i) {
    return from + static_cast<UnixNanos>(static_cast<unsigned __int128>(to - from) * i /
                                         std::max<uint32_t>(n, 1));
  };
  // The first slice the ring holds whole; should the writer overwrite its
  // start meanwhile, the next one.
  uint32_t k = 0;
  while (k < n && (!ring_held || edge(k) < *held->start_time)) ++k;
  std::optional<PeakSeries> recent;
  for (; k < n; ++k) {
    // Without an end, up to the newest sample, whatever it is by now.
    const WindowAddress span = ClockSpan{edge(k), clock.to};
    auto placed = place_in_ring(*ctx.ring, span, f);
    if (!placed) continue;
    auto read = read_peaks(*ctx.ring, std::move(placed).value(), span, n - k, f);
    if (!read) continue;
    recent = std::move(read).value();
    break;
  }
  Result<ArchivedOverview> archived = archived_overview(ctx.facts.archive_dir, from, edge(k), k, f);
  if (!archived) return text(500, "failed to read the archive: " + archived.error().message());
  if (!archived->first && !recent) return std::nullopt;

  PeakSeries out;
  if (archived->first) {
    out.start = segment_position_at(*archived->first, from, f);
    out.end = segment_position_at(*archived->last, edge(k), f);
  }
  for (uint32_t i = 0; i < k; ++i) {
    out.lo.push_back(archived->buckets.lo(i));
    out.hi.push_back(archived->buckets.hi(i));
  }
  PeakTimeline timeline;
  timeline.format = f;
  timeline.start_time = from;
  timeline.end_time = to;
  timeline.gaps = filled_gaps(archived->gaps);
  if (recent) {
    if (!archived->first) out.start = recent->start;
    out.end = recent->end;
    out.lo.insert(out.lo.end(), recent->lo.begin(), recent->lo.end());
    out.hi.insert(out.hi.end(), recent->hi.begin(), recent->hi.end());
    if (recent->end_time) timeline.end_time = recent->end_time;
    timeline.gaps.insert(timeline.gaps.end(), recent->gaps.begin(), recent->gaps.end());
  }
  return no_store({200, "application/json", write_peaks_json(out, timeline)});
}

template <RingSampleType S>
ApiResponse serve_peaks(const ApiContext<S>& ctx, const Url& url) {
  auto request = parse_peaks_request(build_query_map(url.query.value_or("")));
  if (!request) return text(400, request.error().message());
  const StreamFormat& f = ctx.facts.format;
  // Times become positions by the ring's clock, as a /read by time places
  // its window; the levels are then read like any stretch of positions.
  const WindowAddress address =
      request->clock ? WindowAddress(*request->clock) : WindowAddress(request->span);
  auto placed = place_in_ring(*ctx.ring, address, f);
  if (!placed) {
    if (request->clock && placed.error().kind == WindowFailure::Kind::OutOfRange) {
      if (auto archived = serve_archived_peaks(ctx, *request->clock, request->points)) {
        return std::move(*archived);
      }
    }
    return text(416, placed.error().error.message());
  }
  auto peaks = read_peaks(*ctx.ring, std::move(placed).value(), address, request->points, f);
  if (!peaks) return text(416, peaks.error().error.message());
  PeakTimeline timeline;
  timeline.format = f;
  timeline.start_time = peaks->start_time;
  timeline.end_time = peaks->end_time;
  timeline.gaps = peaks->gaps;
  return no_store({200, "application/json", write_peaks_json(*peaks, timeline)});
}

}  // namespace

std::optional<std::string_view> ApiResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::span<const uint8_t> ApiResponse::body_bytes() const {
  if (const auto* s = std::get_if<std::string>(&body)) {
    return {reinterpret_cast<const uint8_t*>(s->data()), s->size()};
  }
  if (const auto* b = std::get_if<ByteBuffer>(&body)) return b->span();
  return {};
}

std::string ApiResponse::take_body() {
  auto* source = std::get_if<std::unique_ptr<BodySource>>(&body);
  if (source == nullptr) return std::string(body_text());
  std::string out;
  for (;;) {
    auto piece = (*source)->next();
    if (!piece.ok() || piece->empty()) break;
    out.append(reinterpret_cast<const char*>(piece->data()), piece->size());
  }
  return out;
}

std::string_view ApiResponse::body_text() const {
  auto bytes = body_bytes();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool asks_for_page(std::string_view method, std::string_view target) {
  if (method != "GET" && method != "HEAD") return false;
  try {
    auto url = resolve_target(target);
    return url && api_route_of_path(url->path) == ApiRoute::Page;
  } catch (const std::bad_alloc&) {
    return false;  // judged as any other request: it needs the token
  }
}

namespace {

// Whether `target` is one of the marks or clips targets, which take more
// methods than GET; judged on the target as sent, before it is resolved.
bool is_collection_target(std::string_view target, std::string_view collection) {
  return target == collection ||
         (target.starts_with(collection) &&
          (target[collection.size()] == '?' || target[collection.size()] == '/'));
}

// The methods `target` takes, for the Allow of a 405.
std::string_view allowed_methods(std::string_view target) {
  auto url = resolve_target(target);
  if (!url) return "GET, HEAD";
  for (std::string_view c : {std::string_view("/marks"), std::string_view("/clips")}) {
    if (!is_collection_target(target, c)) continue;
    if (url->path == c) return "GET, HEAD, POST";
    if (item_id(url->path, std::string(c) + "/")) {
      return c == "/marks" ? "DELETE" : "GET, HEAD, DELETE";
    }
  }
  return "GET, HEAD";
}

// What the ring holds, on an answer that a window is not held, beside the
// oldest position (when the refusal gave it): the position just past the
// newest sample, and the times from the oldest sample to the end of the
// newest, so a script sees what it can ask for without reading the text.
template <RingSampleType S>
void held_span_headers(const ApiContext<S>& ctx, ApiResponse& r) {
  auto held = place_in_ring(*ctx.ring, WindowAddress(PositionSpan{}), ctx.facts.format);
  if (!held) return;
  r.headers.emplace_back("Auralith-Newest", std::to_string(held->counters.total_written));
  if (held->placement.count > 0 && held->start_time && held->end_time) {
    r.headers.emplace_back("Auralith-Held-From", format_rfc3339_micros(*held->start_time));
    r.headers.emplace_back("Auralith-Held-To", format_rfc3339_micros(*held->end_time));
  }
}

// Routes one request; `method` is GET for a HEAD, which `head` says.
template <RingSampleType S>
ApiResponse route_request(std::string_view method, bool head, std::string_view target,
                          const ApiContext<S>& ctx, const HttpStats* http, uint64_t body_bytes) {
  // Marks and clips are what a request changes; every other route reads.
  const bool marks = is_collection_target(target, "/marks");
  const bool clips = is_collection_target(target, "/clips");
  if (method != "GET" && !marks && !clips) return text(405, "method not allowed");

  auto url = resolve_target(target);
  if (!url) return text(400, "bad request: " + url.error().message());

  // The resolved path decides: a target such as /marks/.. names no mark.
  auto names = [&](std::string_view c) {
    return url->path == c || url->path.starts_with(std::string(c) + "/");
  };
  ApiRoute route = api_route_of_path(url->path);
  if (marks && names("/marks")) {
    route = ApiRoute::Marks;
  } else if (clips && names("/clips")) {
    route = ApiRoute::Clips;
  } else {
    if (method != "GET") return text(405, "method not allowed");
    if (route == ApiRoute::Marks || route == ApiRoute::Clips) route = ApiRoute::Other;
  }
  // The routes beyond /read and /status judge their parameter names first.
  if (route != ApiRoute::Clips || ctx.clips) {
    if (auto refused = refuse_parameters(method, url->path,
                                         build_query_map(url->query.value_or("")), body_bytes)) {
      ApiResponse r = text(400, std::move(*refused));
      r.route = route;
      return r;
    }
  }
  ApiResponse r;
  switch (route) {
    case ApiRoute::Status:
      r = serve_status(ctx);
      break;
    case ApiRoute::Read:
      r = serve_read(ctx, *url, head);
      break;
    case ApiRoute::Peaks:
      r = serve_peaks(ctx, *url);
      break;
    case ApiRoute::Gaps:
      r = serve_gaps(ctx);
      break;
    case ApiRoute::Metrics:
      r = serve_metrics(ctx, http);
      break;
    case ApiRoute::Page:
      r = serve_page(ctx.facts);
      break;
    case ApiRoute::Marks:
      r = serve_marks(method, ctx, *url);
      break;
    case ApiRoute::Clips:
      r = serve_clips(method, ctx, *url);
      break;
    case ApiRoute::Stream:
      r = serve_stream(ctx, *url, head);
      break;
    case ApiRoute::Other:
      return text(404, "not found");
  }
  r.route = route;
  return r;
}

}  // namespace

template <RingSampleType S>
ApiResponse handle_request(std::string_view method, std::string_view target,
                           const ApiContext<S>& ctx, const HttpStats* http, uint64_t body_bytes) {
  // No allocation failure may end the service: it refuses this one request.
  try {
    // A HEAD is answered as its GET would be, without the body; what a GET
    // would send in full (a window, a stream) is not even opened.
    const bool head = method == "HEAD";
    ApiResponse r =
        route_request(head ? std::string_view("GET") : method, head, target, ctx, http, body_bytes);
    // The headers an answer carries by its status, added in this one place.
    if (r.status == 405) r.headers.emplace_back("Allow", allowed_methods(target));
    if (r.status == 416) held_span_headers(ctx, r);
    if (head) drop_body(r);
    return r;
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

#define AURALITH_INSTANTIATE(S)                                                                    \
  template ApiResponse handle_request<S>(std::string_view, std::string_view, const ApiContext<S>&, \
                                         const HttpStats*, uint64_t);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
