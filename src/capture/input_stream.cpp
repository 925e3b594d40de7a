#include "capture/input_stream.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include "capture/alsa_error.h"
#include "capture/alsa_pcm.h"
#include "capture/overrun.h"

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

struct PcmState {
  PcmHandle pcm;
  unsigned channels = 0;
  unsigned rate = 0;
  snd_pcm_uframes_t period = 0;
  std::vector<uint8_t> buffer;   // one period, reused for every read
  std::vector<uint8_t> silence;  // one period of the format's silence, for gaps
  std::vector<pollfd> fds;       // the PCM's descriptors, then the wake-up eventfd
  int wake_fd = -1;
  std::chrono::steady_clock::time_point started_at;

  ~PcmState() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

namespace {

// The capture thread's loop, as a machine of four states:
//   Running     polls the PCM and the wake-up descriptor, reads what is ready
//               and pushes it period by period;
//   Recovering  after an overrun or a suspend: restarts the stream and fills
//               the time lost with silence, then runs again (or fails);
//   Failed      after a stream error, reported once: only the wake-up
//               descriptor is watched, nothing more is delivered;
//   Stopping    the wake-up descriptor fired: the loop ends.
// Audio reaches the data callback in exactly two places: push_period for what
// the device delivered, fill_gap for the silence standing in for lost audio.
class CaptureLoop {
 public:
  CaptureLoop(PcmState& s, const DataCallback& on_data, const ErrorCallback& on_error,
              const OverrunCallback& on_overrun)
      : s_(s),
        pcm_(s.pcm.get()),
        wake_(s.fds.back()),
        on_data_(on_data),
        on_error_(on_error),
        on_overrun_(on_overrun),
        anchor_(s.started_at) {}

  void run() {
    State state = State::Running;
    while (state != State::Stopping) {
      switch (state) {
        case State::Running: state = step_running(); break;
        case State::Recovering: state = recover(); break;
        case State::Failed: state = step_failed(); break;
        case State::Stopping: break;
      }
    }
  }

 private:
  enum class State { Running, Recovering, Failed, Stopping };

  State step_running() {
    int n = ::poll(s_.fds.data(), s_.fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) return State::Running;
      State next = report(backend_error("poll", -errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return next;
    }
    if (wake_.revents != 0) return State::Stopping;

    unsigned short revents = 0;
    int err = snd_pcm_poll_descriptors_revents(pcm_, s_.fds.data(),
                                               static_cast<unsigned>(s_.fds.size() - 1), &revents);
    if (err < 0) return on_stream_error(err);
    if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      // An error condition on the descriptor: the PCM's state says which.
      switch (snd_pcm_state(pcm_)) {
        case SND_PCM_STATE_XRUN: return on_stream_error(-EPIPE);
        case SND_PCM_STATE_SUSPENDED: return on_stream_error(-ESTRPIPE);
        case SND_PCM_STATE_DISCONNECTED: return on_stream_error(-ENODEV);
        default: break;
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
    if (err == -EPIPE || err == -ESTRPIPE) return State::Recovering;
    if (is_device_gone(err)) return report(AppError(std::string(kDeviceGoneMessage)));
    return report(backend_error("snd_pcm_readi", err));
  }

  // Suspended or overrun: the buffered audio is gone either way, so restart
  // from a clean state rather than resume, which keeps the accounting simple.
  State recover() {
    int e = 0;
    const char* call = "snd_pcm_prepare";
    for (int attempt = 0; attempt < 100; ++attempt) {
      e = snd_pcm_prepare(pcm_);
      if (e != -EAGAIN && e != -EBUSY) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (e == 0) {
      call = "snd_pcm_start";
      e = snd_pcm_start(pcm_);
    }
    if (e < 0) {
      return report(is_device_gone(e) ? AppError(std::string(kDeviceGoneMessage))
                                      : backend_error(call, e));
    }
    const uint64_t filled = fill_gap(std::chrono::steady_clock::now());
    if (on_overrun_) on_overrun_(filled);
    return State::Running;
  }

  State step_failed() {
    int n = ::poll(&wake_, 1, -1);
    if (n < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return State::Failed;
    }
    return wake_.revents != 0 ? State::Stopping : State::Failed;
  }

  State report(const AppError& e) {
    if (on_error_) on_error_(e);
    return State::Failed;
  }

  // One block the device delivered, `frames` long, from the read buffer.
  void push_period(snd_pcm_uframes_t frames) {
    on_data_(s_.buffer.data(), static_cast<size_t>(frames) * s_.channels);
    frames_since_anchor_ += frames;
  }

  // The stream has just been restarted at `now`: the audio lost since the
  // last (re)start is written as silence, period by period, so positions
  // counted back from the newest sample still match wall-clock time. `now`
  // becomes the new anchor. Returns the frames of silence written.
  uint64_t fill_gap(std::chrono::steady_clock::time_point now) {
    const uint64_t filled = frames_lost(now - anchor_, s_.rate, frames_since_anchor_);
    uint64_t gap = filled;
    while (gap > 0) {
      const uint64_t n = std::min<uint64_t>(gap, s_.period);
      on_data_(s_.silence.data(), static_cast<size_t>(n) * s_.channels);
      gap -= n;
    }
    anchor_ = now;
    frames_since_anchor_ = 0;
    return filled;
  }

  PcmState& s_;
  snd_pcm_t* const pcm_;
  pollfd& wake_;
  const DataCallback& on_data_;
  const ErrorCallback& on_error_;
  const OverrunCallback& on_overrun_;
  // The moment the stream was last (re)started, and the frames read since.
  std::chrono::steady_clock::time_point anchor_;
  uint64_t frames_since_anchor_ = 0;
};

}  // namespace

Result<std::unique_ptr<InputStream>> InputStream::build(const AudioDevice& device,
                                                        const StreamFormat& config,
                                                        DataCallback on_data,
                                                        ErrorCallback on_error,
                                                        OverrunCallback on_overrun) {
  if (config.channels == 0 || config.sample_rate == 0)
    return fail(AppError("The requested device does not support this capability (invalid argument)"));
  std::optional<snd_pcm_format_t> format = alsa_format_of(config.sample_format);
  if (!format) return fail(AppError(std::string(kStreamConfigUnsupportedMessage)));

  auto state = std::make_unique<PcmState>();
  snd_pcm_t* raw = nullptr;
  int err = snd_pcm_open(&raw, device.pcm_name().c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (err < 0) {
    if (is_device_gone(err)) return fail(AppError(std::string(kDeviceGoneMessage)));
    return fail(backend_error("snd_pcm_open", err));
  }
  state->pcm.reset(raw);
  snd_pcm_t* pcm = raw;

  HwParams hw = alloc_hw_params();
  if (!hw) return fail(backend_error("snd_pcm_hw_params_malloc", -ENOMEM));
  if ((err = snd_pcm_hw_params_any(pcm, hw.get())) < 0)
    return fail(refused_or_backend("snd_pcm_hw_params_any", err));
  if ((err = snd_pcm_hw_params_set_access(pcm, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
      (err = snd_pcm_hw_params_set_format(pcm, hw.get(), *format)) < 0 ||
      (err = snd_pcm_hw_params_set_channels(pcm, hw.get(), config.channels)) < 0 ||
      (err = snd_pcm_hw_params_set_rate(pcm, hw.get(), config.sample_rate, 0)) < 0)
    return fail(refused_or_backend("snd_pcm_hw_params_set", err));
  // Preferences only: a device that cannot meet them keeps its own sizes.
  unsigned buffer_us = kBufferMicros;
  unsigned period_us = kPeriodMicros;
  snd_pcm_hw_params_set_buffer_time_near(pcm, hw.get(), &buffer_us, nullptr);
  snd_pcm_hw_params_set_period_time_near(pcm, hw.get(), &period_us, nullptr);
  if ((err = snd_pcm_hw_params(pcm, hw.get())) < 0)
    return fail(refused_or_backend("snd_pcm_hw_params", err));

  snd_pcm_uframes_t buffer_size = 0;
  snd_pcm_hw_params_get_period_size(hw.get(), &state->period, nullptr);
  snd_pcm_hw_params_get_buffer_size(hw.get(), &buffer_size);
  if (state->period == 0) return fail(backend_error("snd_pcm_hw_params_get_period_size", -EINVAL));

  snd_pcm_sw_params_t* sw = nullptr;
  if ((err = snd_pcm_sw_params_malloc(&sw)) < 0)
    return fail(backend_error("snd_pcm_sw_params_malloc", err));
  err = snd_pcm_sw_params_current(pcm, sw);
  if (err >= 0) err = snd_pcm_sw_params_set_avail_min(pcm, sw, state->period);
  // The stream is started explicitly; reads never start it on their own.
  if (err >= 0) err = snd_pcm_sw_params_set_start_threshold(pcm, sw, buffer_size * 2);
  if (err >= 0) err = snd_pcm_sw_params_set_stop_threshold(pcm, sw, buffer_size);
  if (err >= 0) err = snd_pcm_sw_params(pcm, sw);
  snd_pcm_sw_params_free(sw);
  if (err < 0) return fail(refused_or_backend("snd_pcm_sw_params", err));

  state->channels = config.channels;
  state->rate = config.sample_rate;
  size_t period_bytes = static_cast<size_t>(snd_pcm_frames_to_bytes(pcm, state->period));
  state->buffer.assign(period_bytes, 0);
  state->silence.assign(period_bytes, 0);
  snd_pcm_format_set_silence(*format, state->silence.data(),
                             static_cast<unsigned>(state->period * config.channels));

  int count = snd_pcm_poll_descriptors_count(pcm);
  if (count <= 0) return fail(backend_error("snd_pcm_poll_descriptors_count", count < 0 ? count : -EIO));
  state->fds.resize(static_cast<size_t>(count) + 1);
  if ((err = snd_pcm_poll_descriptors(pcm, state->fds.data(), static_cast<unsigned>(count))) < 0)
    return fail(backend_error("snd_pcm_poll_descriptors", err));
  state->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (state->wake_fd < 0) return fail(AppError::from_errno(errno).context("failed to create eventfd"));
  state->fds.back() = pollfd{state->wake_fd, POLLIN, 0};

  return std::unique_ptr<InputStream>(
      new InputStream(std::move(state), std::move(on_data), std::move(on_error),
                      std::move(on_overrun)));
}

InputStream::InputStream(std::unique_ptr<PcmState> pcm, DataCallback on_data,
                         ErrorCallback on_error, OverrunCallback on_overrun)
    : pcm_(std::move(pcm)),
      on_data_(std::move(on_data)),
      on_error_(std::move(on_error)),
      on_overrun_(std::move(on_overrun)) {}

InputStream::~InputStream() { close(); }

uint64_t InputStream::period_frames() const { return pcm_ ? pcm_->period : 0; }

Status InputStream::play() {
  int err = snd_pcm_start(pcm_->pcm.get());
  if (err < 0) {
    if (is_device_gone(err)) return fail(AppError(std::string(kPlayDeviceGoneMessage)));
    return fail(backend_error("snd_pcm_start", err));
  }
  pcm_->started_at = std::chrono::steady_clock::now();
  try {
    thread_ = std::thread(&InputStream::run, this);
  } catch (const std::system_error& e) {
    snd_pcm_drop(pcm_->pcm.get());
    return fail(AppError(e.what()).context("failed to spawn audio capture thread"));
  }
  pthread_setname_np(thread_.native_handle(), "audio-capture");
  return {};
}

void InputStream::close() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    while (::write(pcm_->wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (pcm_ && pcm_->pcm) {
    snd_pcm_drop(pcm_->pcm.get());
    pcm_->pcm.reset();
  }
}

void InputStream::run() { CaptureLoop(*pcm_, on_data_, on_error_, on_overrun_).run(); }

}  // namespace auralith
