#pragma once
// One run of the built `auralith serve` on a pseudo terminal, in a scratch
// directory, listening on a free local port, with ALSA pointed at a given
// configuration file; plus the checks shared by the end-to-end tests.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "serve/pty_process.h"
#include "serve/test_support.h"

namespace auralith::testing {

// Generous: CI machines are small and sanitizer builds are slow.
inline constexpr std::chrono::milliseconds kPatience{60'000};

class ServeSession {
 public:
  // Writes an empty ALSA configuration into the scratch directory: no default
  // device, so serve records silence.
  ServeSession();

  const TempDir& dir() const { return dir_; }
  uint16_t port() const { return port_; }
  std::string listen() const;

  // Used instead of the empty configuration when set before start().
  void set_alsa_config(std::string path) { alsa_config_ = std::move(path); }
  // Used instead of 127.0.0.1:<port> when set before start().
  void set_listen(std::string listen) { listen_ = std::move(listen); }
  // The program's HOME instead of the scratch directory, when set before start().
  void set_home(std::string home) { home_ = std::move(home); }

  // Runs `auralith serve --listen <listen>` followed by `extra`.
  PtyProcess& start(const std::vector<std::string>& extra = {});
  // The same, with standard output on a second terminal (see PtyOptions).
  PtyProcess& start_with(const std::vector<std::string>& extra, bool output_on_second_terminal);
  PtyProcess& process() { return *process_; }

  // Waits for the dashboard's header, naming `source_label`.
  bool wait_for_dashboard(const std::string& source_label);

 private:
  TempDir dir_;
  uint16_t port_;
  std::string alsa_config_;
  std::string listen_;
  std::string home_;
  std::unique_ptr<PtyProcess> process_;
};

// Polls GET /status until the ring holds at least `count` samples.
bool wait_for_samples(uint16_t port, uint64_t count = 1);

// What a "Final: ..." line says.
struct FinalLine {
  std::string source;
  uint64_t head = 0;
  uint64_t wraps = 0;
  std::string saved;  // seconds with two decimals, as printed
  std::string output;
};

// The one Final line in `text`, if there is exactly one.
std::optional<FinalLine> find_final_line(const std::string& text);

// A WAV file as decoded by sox (an independent reader): its stream
// parameters and the sample bytes as 16-bit or 32-bit float little-endian.
struct DecodedWav {
  unsigned channels = 0;
  unsigned rate = 0;
  unsigned bits = 0;
  std::string encoding;  // sox's words, e.g. "Signed Integer PCM", "Floating Point PCM"
  std::string samples;   // raw little-endian sample bytes
};
std::optional<DecodedWav> decode_wav_with_sox(const std::string& path);

// Checks that the WAV file at `path` holds the fake device's 16-bit counter
// signal (interleaved sample k holds k) from its very first sample, with no
// sample missing or repeated, in whole frames of `channels`. Returns the
// number of samples; 0 after a failed check.
size_t expect_counter_from_start(const std::string& path, unsigned channels);

// The names in `dir` (not descending), sorted.
std::vector<std::string> names_in(const std::string& dir);

}  // namespace auralith::testing
