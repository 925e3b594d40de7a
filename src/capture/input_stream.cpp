#include "capture/input_stream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "capture/alsa_error.h"
#include "capture/alsa_pcm.h"
#include "capture/capture_timing.h"
#include "capture/overrun.h"
#include "core/wall_time.h"

namespace auralith {

namespace {

// Fresh audio reaches the ring every 200 ms, while the thread wakes only 5
// times a second: a wake-up (poll, the device's descriptor, a context switch)
// costs far more than moving a period's samples, and fewer of them is what
// keeps capture cheaper than arecord, which wakes 8 times a second. The
// buffer of five periods rides out a second of scheduling delay before an
// overrun.
constexpr unsigned kPeriodMicros = 200000;
constexpr unsigned kBufferMicros = 1000000;

AppError refused_or_backend(std::string_view call, int err) {
  if (is_device_gone(err)) return AppError(std::string(kDeviceGoneMessage));
  if (err == -EINVAL) return AppError(std::string(kStreamConfigUnsupportedMessage));
  return backend_error(call, err);
}

}  // namespace

// One open PCM and what reading it needs. Replaced whole when a lost device
// is reopened; the wake-up eventfd belongs to the InputStream and outlives it.
struct PcmState {
  PcmHandle pcm;
  unsigned channels = 0;
  unsigned rate = 0;
  SampleFormat format = SampleFormat::I16;
  snd_pcm_uframes_t period = 0;
  std::vector<uint8_t> buffer;   // one period, reused for every read
  std::vector<uint8_t> silence;  // one period of the format's silence, for gaps
  std::vector<pollfd> fds;       // the PCM's descriptors, then the wake-up eventfd
  CaptureClock::TimePoint started_at;
  // Status of the PCM after each read, for its timestamp; allocated once.
  std::unique_ptr<snd_pcm_status_t, decltype(&snd_pcm_status_free)> status{nullptr,
                                                                           snd_pcm_status_free};
  bool monotonic_tstamps = false;  // else the status timestamps are wall-clock
};

namespace {

// Why a PCM could not be opened in the stream's configuration. A device that
// opens but refuses the configuration (`config_refused`) is there, in another
// format; any other failure may mean it is not (yet) there at all.
struct OpenFailure {
  AppError error;
  bool config_refused = false;
};

Result<std::unique_ptr<PcmState>, OpenFailure> open_pcm(const std::string& pcm_name,
                                                        const StreamFormat& config);

// The capture thread's loop, as a machine of five states:
//   Running     polls the PCM and the wake-up descriptor, reads what is ready
//               and pushes it period by period;
//   Recovering  after an overrun or a suspend: restarts the stream and fills
//               the time lost with silence, then runs again (or fails);
//   Lost        (only when reconnecting) the device went away: its handle is
//               closed, silence goes into the ring at the pace of the clock,
//               and the device is reopened once a second until it is back;
//   Failed      after a stream error, reported once: only the wake-up
//               descriptor is watched, nothing more is delivered;
//   Stopping    the wake-up descriptor fired: the loop ends.
// Audio reaches the data callback in exactly two places: push_period for what
// the device delivered, timed by the status the device reports after each
// read; push_silence for the silence standing in for lost audio (after an
// overrun or a suspend, or while the device is gone), marked with its cause.
class CaptureLoop {
 public:
  CaptureLoop(PcmState& s, const DataCallback& on_data, const ErrorCallback& on_error,
              const OverrunCallback& on_overrun, const Reconnect& reconnect, CaptureClock& clock)
      : s_(s),
        clock_(clock),
        pcm_(s.pcm.get()),
        on_data_(on_data),
        on_error_(on_error),
        on_overrun_(on_overrun),
        reconnect_(reconnect),
        anchor_(s.started_at),
        timing_(s.rate) {}

  void run() {
    State state = State::Running;
    while (state != State::Stopping) {
      switch (state) {
        case State::Running:
          state = step_running();
          break;
        case State::Recovering:
          state = recover();
          break;
        case State::Lost:
          state = step_lost();
          break;
        case State::Failed:
          state = step_failed();
          break;
        case State::Stopping:
          break;
      }
    }
  }

 private:
  enum class State { Running, Recovering, Lost, Failed, Stopping };

  // While the device is gone: how often silence is written, and how often
  // the device is tried again.
  static constexpr std::chrono::milliseconds kSilenceTick{100};
  static constexpr std::chrono::seconds kReopenEvery{1};

  pollfd& wake() { return s_.fds.back(); }

  State step_running() {
    int n = ::poll(s_.fds.data(), s_.fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) return State::Running;
      State next = report(backend_error("poll", -errno));
      clock_.pause(std::chrono::milliseconds(10));
      return next;
    }
    if (wake().revents != 0) return State::Stopping;

    unsigned short revents = 0;
    int err = snd_pcm_poll_descriptors_revents(pcm_, s_.fds.data(),
                                               static_cast<unsigned>(s_.fds.size() - 1), &revents);
    if (err < 0) return on_stream_error(err);
    if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      // An error condition on the descriptor: the PCM's state says which.
      switch (snd_pcm_state(pcm_)) {
        case SND_PCM_STATE_XRUN:
          return on_stream_error(-EPIPE);
        case SND_PCM_STATE_SUSPENDED:
          return on_stream_error(-ESTRPIPE);
        case SND_PCM_STATE_DISCONNECTED:
          return on_stream_error(-ENODEV);
        default:
          break;
      }
    } else if ((revents & POLLIN) == 0) {
      return State::Running;
    }
    return read_ready();
  }

  // Reads whole periods while the device has them.
  State read_ready() {
    for (;;) {
      snd_pcm_sframes_t r = snd_pcm_readi(pcm_, s_.buffer.data(), s_.period);
      if (r == -EAGAIN || r == 0) return State::Running;
      if (r < 0) return on_stream_error(static_cast<int>(r));
      const auto frames = static_cast<snd_pcm_uframes_t>(r);
      push_period(frames);
      if (frames < s_.period) return State::Running;
      // Another whole period may be waiting after a late wake-up; asking is
      // cheaper than a read that would come back empty.
      snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
      if (avail >= 0 && static_cast<snd_pcm_uframes_t>(avail) < s_.period) return State::Running;
    }
  }

  State on_stream_error(int err) {
    if (err == -EPIPE || err == -ESTRPIPE) {
      lost_to_ = err == -EPIPE ? GapCause::Overrun : GapCause::Suspend;
      return State::Recovering;
    }
    if (is_device_gone(err)) return device_gone();
    return report(backend_error("snd_pcm_readi", err));
  }

  // The device went away. Without reconnecting that ends the stream; with it
  // the handle is let go (a vanished device's descriptors are of no more use)
  // and the silence starts where the last read left off.
  State device_gone() {
    if (!reconnect_.enabled) return report(AppError(std::string(kDeviceGoneMessage)));
    s_.fds.erase(s_.fds.begin(), s_.fds.end() - 1);
    s_.pcm.reset();
    pcm_ = nullptr;
    next_reopen_ = clock_.now() + kReopenEvery;
    lost_frames_ = 0;
    if (reconnect_.on_change) reconnect_.on_change(true, 0);
    return State::Lost;
  }

  State step_lost() {
    const auto next_tick = clock_.now() + kSilenceTick;
    int n = clock_.wait(wake(), std::min(next_tick, next_reopen_));
    if (n < 0 && errno != EINTR) clock_.pause(std::chrono::milliseconds(10));
    if (n > 0 && wake().revents != 0) return State::Stopping;

    const auto now = clock_.now();
    push_silence(frames_lost(now - anchor_, s_.rate, frames_since_anchor_), GapCause::DeviceLost);
    if (now < next_reopen_) return State::Lost;
    next_reopen_ += kReopenEvery;
    if (next_reopen_ < now) next_reopen_ = now + kReopenEvery;
    return reopen();
  }

  // One attempt to get the device back in the stream's own configuration.
  // A device that is there but refuses it came back as something else: the
  // ring cannot take another format, so the stream ends.
  State reopen() {
    const StreamFormat format{s_.rate, static_cast<uint16_t>(s_.channels), s_.format};
    auto fresh = open_pcm(reconnect_.pcm_name, format);
    if (!fresh.ok()) {
      if (!fresh.error().config_refused) return State::Lost;
      return report(AppError(fmt::format(
          "the input device came back in another format: it no longer records {}ch / {} Hz / {} "
          "({})",
          format.channels, format.sample_rate, sample_format_name(format.sample_format),
          fresh.error().error.message())));
    }
    std::unique_ptr<PcmState> back = std::move(*fresh);
    if (snd_pcm_start(back->pcm.get()) < 0) return State::Lost;
    const auto started = clock_.now();
    // The new handle's descriptors come first, the wake-up descriptor stays last.
    back->fds.push_back(wake());
    s_ = std::move(*back);
    pcm_ = s_.pcm.get();
    restart_at(started, GapCause::DeviceLost);
    if (reconnect_.on_change) reconnect_.on_change(false, lost_frames_);
    return State::Running;
  }

  // Suspended or overrun: the buffered audio is gone either way, so restart
  // from a clean state rather than resume, which keeps the accounting simple.
  State recover() {
    int e = 0;
    const char* call = "snd_pcm_prepare";
    for (int attempt = 0; attempt < 100; ++attempt) {
      e = snd_pcm_prepare(pcm_);
      if (e != -EAGAIN && e != -EBUSY) break;
      clock_.pause(std::chrono::milliseconds(10));
    }
    if (e == 0) {
      call = "snd_pcm_start";
      e = snd_pcm_start(pcm_);
    }
    if (e < 0) {
      return is_device_gone(e) ? device_gone() : report(backend_error(call, e));
    }
    const uint64_t filled = restart_at(clock_.now(), lost_to_);
    if (on_overrun_) on_overrun_(filled);
    return State::Running;
  }

  State step_failed() {
    int n = ::poll(&wake(), 1, -1);
    if (n < 0) {
      if (errno != EINTR) clock_.pause(std::chrono::milliseconds(10));
      return State::Failed;
    }
    return wake().revents != 0 ? State::Stopping : State::Failed;
  }

  State report(const AppError& e) {
    if (on_error_) on_error_(e);
    return State::Failed;
  }

  // One block the device delivered, `frames` long, from the read buffer.
  void push_period(snd_pcm_uframes_t frames) {
    BlockTiming timing;
    timing.time = first_frame_time(frames);
    timing.settling = timing_.settling();
    timing.restarted = std::exchange(restarted_, false);
    on_data_({s_.buffer.data(), static_cast<size_t>(frames) * s_.channels, timing});
    frames_since_anchor_ += frames;
  }

  // Wall-clock time of the first frame of a block of `frames` just read. The
  // status says how many frames the device held unread (`delay`) when it
  // took its timestamp, so the frame after them, the one being captured
  // then, is tied to that moment; a device without timestamps gives the
  // moment of asking, which is no earlier. CaptureTiming keeps the best of
  // these late-only reports.
  UnixNanos first_frame_time(snd_pcm_uframes_t frames) {
    const int64_t now_mono = monotonic_ns();
    const UnixNanos now_real = realtime_now();
    int64_t seen = now_mono;
    uint64_t delay = 0;
    snd_pcm_status_t* st = s_.status.get();
    if (st != nullptr && snd_pcm_status(pcm_, st) == 0 &&
        snd_pcm_status_get_state(st) == SND_PCM_STATE_RUNNING) {
      snd_htimestamp_t ts{};
      snd_pcm_status_get_htstamp(st, &ts);
      const int64_t stamp = static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
      if (stamp != 0) {
        seen = s_.monotonic_tstamps ? stamp : stamp - (now_real - now_mono);
        delay = static_cast<uint64_t>(std::max<snd_pcm_sframes_t>(0, snd_pcm_status_get_delay(st)));
      }
    }
    const uint64_t read_end = frames_since_anchor_ + frames;
    const int64_t at = timing_.observe(read_end + delay, seen);
    const auto back = static_cast<int64_t>(static_cast<unsigned __int128>(delay + frames) *
                                           kNanosPerSecond / s_.rate);
    return at - back + (now_real - now_mono);
  }

  static int64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
  }

  // The stream has just been (re)started at `now`: the audio lost since the
  // last start is written as silence, so positions counted back from the
  // newest sample still match wall-clock time. `now` becomes the new anchor.
  // Returns the frames of silence written.
  uint64_t restart_at(CaptureClock::TimePoint now, GapCause cause) {
    const uint64_t filled = frames_lost(now - anchor_, s_.rate, frames_since_anchor_);
    push_silence(filled, cause);
    anchor_ = now;
    frames_since_anchor_ = 0;
    // The restarted stream is timed afresh, and its first block may sit
    // anywhere relative to what came before.
    timing_.restart();
    restarted_ = true;
    return filled;
  }

  // `frames` of silence, period by period; they count as frames since the
  // anchor, so a gap written in pieces adds up to what the clock says.
  void push_silence(uint64_t frames, GapCause cause) {
    if (cause == GapCause::DeviceLost) lost_frames_ += frames;
    frames_since_anchor_ += frames;
    BlockTiming timing;
    timing.gap = cause;
    while (frames > 0) {
      const uint64_t n = std::min<uint64_t>(frames, s_.period);
      on_data_({s_.silence.data(), static_cast<size_t>(n) * s_.channels, timing});
      frames -= n;
    }
  }

  PcmState& s_;
  CaptureClock& clock_;
  snd_pcm_t* pcm_;  // null while the device is gone
  const DataCallback& on_data_;
  const ErrorCallback& on_error_;
  const OverrunCallback& on_overrun_;
  const Reconnect& reconnect_;
  CaptureClock::TimePoint next_reopen_;  // while Lost
  uint64_t lost_frames_ = 0;             // silence written since the device was lost
  // The moment the stream was last (re)started, and the frames read since.
  CaptureClock::TimePoint anchor_;
  uint64_t frames_since_anchor_ = 0;
  CaptureTiming timing_;
  bool restarted_ = true;                 // the next block read starts a run of the stream
  GapCause lost_to_ = GapCause::Overrun;  // why the stream is being recovered
};

}  // namespace

namespace {

Result<std::unique_ptr<PcmState>, OpenFailure> open_pcm(const std::string& pcm_name,
                                                        const StreamFormat& config) {
  auto gone_or = [](std::string_view call, int err) {
    if (is_device_gone(err)) return OpenFailure{AppError(std::string(kDeviceGoneMessage))};
    return OpenFailure{backend_error(call, err)};
  };
  // Past the open the device is there: a refusal is about the configuration.
  auto refused = [](std::string_view call, int err) {
    return OpenFailure{refused_or_backend(call, err), !is_device_gone(err)};
  };
  if (config.channels == 0 || config.sample_rate == 0) {
    return fail(OpenFailure{
        AppError("The requested device does not support this capability (invalid argument)")});
  }
  std::optional<snd_pcm_format_t> format = alsa_format_of(config.sample_format);
  if (!format) return fail(OpenFailure{AppError(std::string(kStreamConfigUnsupportedMessage))});

  auto state = std::make_unique<PcmState>();
  snd_pcm_t* raw = nullptr;
  int err = snd_pcm_open(&raw, pcm_name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (err < 0) return fail(gone_or("snd_pcm_open", err));
  state->pcm.reset(raw);
  snd_pcm_t* pcm = raw;

  HwParams hw = alloc_hw_params();
  if (!hw) return fail(gone_or("snd_pcm_hw_params_malloc", -ENOMEM));
  if ((err = snd_pcm_hw_params_any(pcm, hw.get())) < 0)
    return fail(refused("snd_pcm_hw_params_any", err));
  if ((err = snd_pcm_hw_params_set_access(pcm, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
      (err = snd_pcm_hw_params_set_format(pcm, hw.get(), *format)) < 0 ||
      (err = snd_pcm_hw_params_set_channels(pcm, hw.get(), config.channels)) < 0 ||
      (err = snd_pcm_hw_params_set_rate(pcm, hw.get(), config.sample_rate, 0)) < 0)
    return fail(refused("snd_pcm_hw_params_set", err));
  // Preferences only: a device that cannot meet them keeps its own sizes.
  unsigned buffer_us = kBufferMicros;
  unsigned period_us = kPeriodMicros;
  snd_pcm_hw_params_set_buffer_time_near(pcm, hw.get(), &buffer_us, nullptr);
  snd_pcm_hw_params_set_period_time_near(pcm, hw.get(), &period_us, nullptr);
  if ((err = snd_pcm_hw_params(pcm, hw.get())) < 0) return fail(refused("snd_pcm_hw_params", err));

  snd_pcm_uframes_t buffer_size = 0;
  snd_pcm_hw_params_get_period_size(hw.get(), &state->period, nullptr);
  snd_pcm_hw_params_get_buffer_size(hw.get(), &buffer_size);
  if (state->period == 0) return fail(gone_or("snd_pcm_hw_params_get_period_size", -EINVAL));

  snd_pcm_sw_params_t* sw = nullptr;
  if ((err = snd_pcm_sw_params_malloc(&sw)) < 0)
    return fail(gone_or("snd_pcm_sw_params_malloc", err));
  err = snd_pcm_sw_params_current(pcm, sw);
  if (err >= 0) err = snd_pcm_sw_params_set_avail_min(pcm, sw, state->period);
  // The stream is started explicitly; reads never start it on their own.
  if (err >= 0) err = snd_pcm_sw_params_set_start_threshold(pcm, sw, buffer_size * 2);
  if (err >= 0) err = snd_pcm_sw_params_set_stop_threshold(pcm, sw, buffer_size);
  // Timestamps of the moment the device counted its frames, on the monotonic
  // clock where the device allows it (wall-clock steps then do not disturb
  // the estimate). Neither is required: without them reads are timed by the
  // moment they return.
  if (err >= 0 && snd_pcm_sw_params_set_tstamp_mode(pcm, sw, SND_PCM_TSTAMP_ENABLE) >= 0 &&
      snd_pcm_sw_params_set_tstamp_type(pcm, sw, SND_PCM_TSTAMP_TYPE_MONOTONIC) >= 0) {
    state->monotonic_tstamps = true;
  }
  if (err >= 0) err = snd_pcm_sw_params(pcm, sw);
  snd_pcm_sw_params_free(sw);
  if (err < 0) return fail(refused("snd_pcm_sw_params", err));

  snd_pcm_status_t* status = nullptr;
  if (snd_pcm_status_malloc(&status) == 0) state->status.reset(status);

  state->channels = config.channels;
  state->rate = config.sample_rate;
  state->format = config.sample_format;
  size_t period_bytes = static_cast<size_t>(snd_pcm_frames_to_bytes(pcm, state->period));
  state->buffer.assign(period_bytes, 0);
  state->silence.assign(period_bytes, 0);
  snd_pcm_format_set_silence(*format, state->silence.data(),
                             static_cast<unsigned>(state->period * config.channels));

  int count = snd_pcm_poll_descriptors_count(pcm);
  if (count <= 0) return fail(gone_or("snd_pcm_poll_descriptors_count", count < 0 ? count : -EIO));
  state->fds.resize(static_cast<size_t>(count));
  if ((err = snd_pcm_poll_descriptors(pcm, state->fds.data(), static_cast<unsigned>(count))) < 0)
    return fail(gone_or("snd_pcm_poll_descriptors", err));
  return state;
}

}  // namespace

Result<std::unique_ptr<InputStream>> InputStream::build(
    const AudioDevice& device, const StreamFormat& config, DataCallback on_data,
    ErrorCallback on_error, OverrunCallback on_overrun, Reconnect reconnect, CaptureClock& clock) {
  auto opened = open_pcm(device.pcm_name(), config);
  if (!opened.ok()) return fail(std::move(opened).error().error);
  std::unique_ptr<PcmState> state = std::move(*opened);
  int wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd < 0) return fail(AppError::from_errno(errno).context("failed to create eventfd"));
  state->fds.push_back(pollfd{wake_fd, POLLIN, 0});
  if (reconnect.enabled) reconnect.pcm_name = device.pcm_name();
  return std::unique_ptr<InputStream>(new InputStream(std::move(state), wake_fd, std::move(on_data),
                                                      std::move(on_error), std::move(on_overrun),
                                                      std::move(reconnect), clock));
}

InputStream::InputStream(std::unique_ptr<PcmState> pcm, int wake_fd, DataCallback on_data,
                         ErrorCallback on_error, OverrunCallback on_overrun, Reconnect reconnect,
                         CaptureClock& clock)
    : clock_(&clock),
      pcm_(std::move(pcm)),
      wake_fd_(wake_fd),
      on_data_(std::move(on_data)),
      on_error_(std::move(on_error)),
      on_overrun_(std::move(on_overrun)),
      reconnect_(std::move(reconnect)) {}

InputStream::~InputStream() {
  close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

Status InputStream::play() {
  int err = snd_pcm_start(pcm_->pcm.get());
  if (err < 0) {
    if (is_device_gone(err)) return fail(AppError(std::string(kPlayDeviceGoneMessage)));
    return fail(backend_error("snd_pcm_start", err));
  }
  pcm_->started_at = clock_->now();
  Result<Worker> worker = Worker::start(
      "audio-capture", [this] { run(); },
      [fd = wake_fd_] {
        uint64_t one = 1;
        while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
      });
  if (!worker) {
    snd_pcm_drop(pcm_->pcm.get());
    return fail(std::move(worker).error().context("failed to spawn audio capture thread"));
  }
  thread_ = std::move(*worker);
  return {};
}

void InputStream::close() {
  thread_.stop();
  if (pcm_ && pcm_->pcm) {
    snd_pcm_drop(pcm_->pcm.get());
    pcm_->pcm.reset();
  }
}

void InputStream::run() {
  CaptureLoop(*pcm_, on_data_, on_error_, on_overrun_, reconnect_, *clock_).run();
}

}  // namespace auralith
