/*
 * Runs the program under test on a pseudo terminal in a scratch directory, then reads back what it
 * reported and saved. A session collects its port, ALSA configuration, listen address and home
 * first; starting it turns them into arguments and an environment, so later changes affect only
 * the next start. The free functions need no session: they poll the status endpoint, parse the
 * printed final line, and have sox decode saved files for comparison with the expected counter.
 */
#include "serve/serve_session.h"

#include "fixtures/fake_alsa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace auralith::testing {
namespace {

std::vector<std::string> child_environment(const std::string& home,
                                           const std::string& alsa_config) {
  std::vector<std::string> env = {
      "TERM=xterm",
      "HOME=" + home,
      "LANG=C.UTF-8",
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "ALSA_CONFIG_PATH=" + alsa_config,
  };
  // Sanitizer builds need their options in the program under test as well.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    // getenv gives null for an unset variable, which must not reach the string concatenation;
    // unset options are simply left out.
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so it closes the string, adds an
      // escaped quote and reopens: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

// listen_ is built from port_, so port_ must stay declared before it in the class: members
// initialize in declaration order.
ServeSession::ServeSession() : port_(free_port()), listen_("127.0.0.1:" + std::to_string(port_)) {
  alsa_config_ = test::write_fake_alsa_config({}, dir_.file("no-devices.conf"));
}

std::string ServeSession::listen() const { return listen_; }

PtyProcess& ServeSession::start(const std::vector<std::string>& extra) {
  return start_with(extra, false);
}

PtyProcess& ServeSession::start_with(const std::vector<std::string>& extra,
                                     bool output_on_second_terminal) {
  PtyOptions options;
  options.output_on_second_terminal = output_on_second_terminal;
  options.args = {AURALITH_BINARY, "serve", "--listen", listen()};
  options.args.insert(options.args.end(), extra.begin(), extra.end());
  options.env = child_environment(home_.empty() ? dir_.path() : home_, alsa_config_);
  options.cwd = dir_.path();
  // Replaces the process of any earlier start, so references returned before this point dangle.
  process_ = std::make_unique<PtyProcess>(options);
  return *process_;
}

bool ServeSession::wait_for_dashboard(const std::string& source_label) {
  // Dereferences process_, so a start must come first.
  return process_->wait_for_screen(" auralith :: serve :: " + source_label + " :: q/Esc to stop ",
                                   kPatience);
}

bool wait_for_samples(uint16_t port, uint64_t count) {
  static const std::regex len_field(R"("len":(\d+))");
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<HttpReply> reply = http_get(port, "/status");
    std::smatch m;
    // A missing reply, another status or too small a count just means another try until the
    // deadline.
    if (reply && reply->status == 200 && std::regex_search(reply->body, m, len_field) &&
        std::stoull(m[1]) >= count) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::optional<FinalLine> find_final_line(const std::string& text) {
  static const std::regex pattern(
      R"(Final: source=(.*) \| head=(\d+) \| wraps=(\d+) \| saved=(\d+\.\d\d)s -> ([^\r\n]*)\r?\n)");
  auto begin = std::sregex_iterator(text.begin(), text.end(), pattern);
  // Both no match and several give nullopt, so a line printed twice fails the caller too.
  if (std::distance(begin, std::sregex_iterator()) != 1) return std::nullopt;
  const std::smatch& m = *begin;
  return FinalLine{m[1], std::stoull(m[2]), std::stoull(m[3]), m[4], m[5]};
}

std::optional<DecodedWav> decode_wav_with_sox(const std::string& path) {
  CommandResult info = run_command("soxi " + shell_quote(path) + " 2>/dev/null");
  if (info.status != 0) return std::nullopt;
  DecodedWav wav;
  std::smatch m;
  auto field = [&](const char* name) -> std::string {
    std::regex re(std::string(name) + R"(\s*:\s*([^\n]*))");
    // A field soxi does not print becomes an empty string, which atoi below turns into 0.
    return std::regex_search(info.out, m, re) ? m[1].str() : std::string();
  };
  wav.channels = static_cast<unsigned>(std::atoi(field("Channels").c_str()));
  wav.rate = static_cast<unsigned>(std::atoi(field("Sample Rate").c_str()));
  // atoi stops at the first non-digit, so "16-bit" gives 16.
  wav.bits = static_cast<unsigned>(std::atoi(field("Precision").c_str()));
  wav.encoding = field("Sample Encoding");
  // Anything not floating point is requested as 16-bit, so callers can read two bytes per sample.
  std::string type = wav.encoding.find("Floating") != std::string::npos ? "-e floating-point -b 32"
                                                                        : "-e signed-integer -b 16";
  CommandResult raw =
      run_command("sox " + shell_quote(path) + " -t raw " + type + " -L - 2>/dev/null");
  if (raw.status != 0) return std::nullopt;
  wav.samples = std::move(raw.out);
  return wav;
}

size_t expect_counter_from_start(const std::string& path, unsigned channels) {
  std::optional<DecodedWav> wav = decode_wav_with_sox(path);
  if (!wav) {
    ADD_FAILURE() << "no readable WAV file at " << path;
    return 0;
  }
  EXPECT_EQ(wav->channels, channels);
  EXPECT_EQ(wav->encoding, "16-bit Signed Integer PCM");
  std::vector<int16_t> samples(wav->samples.size() / 2);
  std::memcpy(samples.data(), wav->samples.data(), samples.size() * 2);
  if (samples.empty() || samples.size() % channels != 0) {
    ADD_FAILURE() << samples.size() << " samples in " << path;
    return 0;
  }
  for (size_t i = 0; i < samples.size(); ++i) {
    // The expected value wraps at 16 bits: sample 32768 must be -32768, and sample 65536 must be 0
    // again.
    if (samples[i] != static_cast<int16_t>(static_cast<uint16_t>(i))) {
      ADD_FAILURE() << path << ": sample " << i << " is " << samples[i];
      return 0;
    }
  }
  return samples.size();
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // Directory iteration order is unspecified; sorting lets callers compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace auralith::testing
