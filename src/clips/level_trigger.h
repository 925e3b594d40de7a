#pragma once
// The level trigger: watches the stream's peaks and decides when a clip is
// to be kept. A period is loud when its peak, by the rule the dashboard's
// peak uses (the largest magnitude of a sample on the sample type's scale,
// 1.0 being full scale), reaches the level. The first loud period starts a
// clip reaching `before` samples back from it and `after` samples past it; a
// loud period that begins before that clip ends moves its end to `after`
// past itself, so one burst with short pauses is one clip.
//
// LevelTrigger is the decision alone, fed one period at a time; LevelWatch
// cuts a stream of samples into periods and feeds it, so the cost per sample
// is one comparison pair (see bench/clip_bench).

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codec/sample_traits.h"
#include "ring/peak_summary.h"

namespace auralith {

// What the trigger asks of the keeper.
struct TriggerEvent {
  enum class Kind { Start, Extend };
  Kind kind;
  uint64_t loud_start = 0;  // first sample of the loud period
  uint64_t clip_end = 0;    // the clip's end: `after` past the last loud period
};

// 10^(dbfs / 20): the level a peak must reach.
inline float level_of_dbfs(double dbfs) { return static_cast<float>(std::pow(10.0, dbfs / 20.0)); }

class LevelTrigger {
 public:
  LevelTrigger(float level, uint64_t after_samples) : level_(level), after_(after_samples) {}

  // The period [start, end) peaked at `peak`.
  std::optional<TriggerEvent> feed(uint64_t start, uint64_t end, float peak) {
    if (!(peak >= level_)) return std::nullopt;
    const bool extends = started_ && start < clip_end_;
    started_ = true;
    clip_end_ = end + after_;
    if (extends) return TriggerEvent{TriggerEvent::Kind::Extend, start, clip_end_};
    return TriggerEvent{TriggerEvent::Kind::Start, start, clip_end_};
  }

 private:
  float level_;
  uint64_t after_;
  bool started_ = false;  // a clip was started; it ends at clip_end_
  uint64_t clip_end_ = 0;
};

template <RingSampleType S>
class LevelWatch {
 public:
  // Periods of `period_samples` (whole frames) from position `position` on.
  LevelWatch(float level, uint64_t after_samples, uint64_t period_samples, uint64_t position)
      : trigger_(level, after_samples),
        period_(period_samples == 0 ? 1 : period_samples),
        start_(position),
        range_(SampleRange<S>::empty()) {}

  // The next samples of the stream; events go to `out`.
  void scan(std::span<const S> samples, std::vector<TriggerEvent>& out) {
    while (!samples.empty()) {
      const uint64_t n = std::min<uint64_t>(samples.size(), period_ - filled_);
      range_.merge(sample_range<S>(samples.first(n)));
      filled_ += n;
      samples = samples.subspan(n);
      if (filled_ < period_) break;
      if (auto event = trigger_.feed(start_, start_ + period_, range_level(range_))) {
        out.push_back(*event);
      }
      start_ += period_;
      filled_ = 0;
      range_ = SampleRange<S>::empty();
    }
  }

  // The position of the next sample scan() expects.
  uint64_t position() const { return start_ + filled_; }

 private:
  LevelTrigger trigger_;
  uint64_t period_;
  uint64_t start_;
  uint64_t filled_ = 0;
  SampleRange<S> range_;
};

}  // namespace auralith
