#pragma once
// The parsed command line: one subcommand with its typed options.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/slice_format.h"

namespace auralith {

// Where serve listens and the clients look unless told otherwise.
inline constexpr std::string_view kDefaultListen = "127.0.0.1:7345";

inline std::string default_server_url() { return "http://" + std::string(kDefaultListen); }

// The defaults below are also the ones help shows.
struct ServeArgs {
  // The configuration file the other options were read from, if any.
  std::optional<std::string> config{};  // raw argument bytes
  std::string listen = std::string(kDefaultListen);
  std::string output = "capture.wav";  // raw argument bytes
  float ring_minutes = 60.0f;
  std::optional<float> run_seconds;
  uint64_t status_ms = 125;
  uint32_t fallback_sample_rate = 24000;
  uint16_t fallback_channels = 1;
  bool headless = false;  // no terminal: no dashboard, keys not read
  // An ALSA PCM name or a name list-devices prints; absent: "default", with
  // the silence fallback when it cannot be used.
  std::optional<std::string> device;
  bool reconnect = false;                         // a live device that goes away is waited for
  std::optional<std::string> token_file{};        // raw argument bytes
  std::optional<uint64_t> response_memory_mib{};  // absent: the ring's size
  std::optional<std::string> ring_file;           // raw argument bytes
  // A power cut costs at most about this much of a ring file's audio; at
  // 48 kHz stereo float each flush is then a burst of about 4 MB.
  uint64_t ring_sync_seconds = 10;
  // Webhooks, each receiving every event as a JSON POST.
  std::vector<std::string> notify_urls{};
  // An MQTT broker, mqtt://HOST:PORT, and what is published there.
  std::optional<std::string> mqtt{};
  std::optional<std::string> mqtt_topic{};          // absent: auralith/<hostname>
  std::optional<std::string> mqtt_password_file{};  // raw argument bytes
  uint64_t mqtt_interval = 10;                      // seconds between state documents
  // Where Home Assistant looks for discovery documents; none are published
  // with no_mqtt_discovery.
  std::string mqtt_discovery_prefix = "homeassistant";
  bool no_mqtt_discovery = false;
  // Where clips go; absent: $XDG_DATA_HOME/auralith/clips, else
  // ~/.local/share/auralith/clips.
  std::optional<std::string> clips_dir{};  // raw argument bytes
  // The clip the key k and SIGUSR1 keep, in seconds (checked, kept as typed).
  std::string clip_before = "60";
  std::string clip_after = "0";
  // A clip is kept whenever a period's peak reaches this level (dBFS).
  std::optional<float> trigger_level{};
  std::string trigger_before = "10";
  std::string trigger_after = "5";
  // The archive: a directory of segment files kept beyond the ring, and its
  // retention rules (seconds, bytes, percent); absent rules keep everything.
  std::optional<std::string> archive{};  // raw argument bytes
  uint64_t archive_segment_seconds = 600;
  std::optional<uint64_t> archive_keep{};
  std::optional<uint64_t> archive_max_size{};
  std::optional<float> archive_min_free{};
  std::optional<uint64_t> archive_keep_marked{};
};

struct StatusArgs {
  std::string server = default_server_url();
  std::optional<std::string> token_file{};  // raw argument bytes
};

// The window is named one way of four, as GET /read names it: counted back
// (end_back_samples, count_samples), by duration (seconds, end_back_seconds),
// by clock (from, to) or by position (start, with count_samples, seconds or
// neither). The grammar refuses mixtures. Seconds and times are checked and
// then kept as typed: the service reads them with the same rules.
struct ReadArgs {
  std::string server = default_server_url();
  uint64_t end_back_samples = 0;
  std::optional<uint64_t> count_samples{};  // required unless another form is used
  std::optional<std::string> seconds{};
  std::optional<std::string> end_back_seconds{};
  std::optional<std::string> from{};
  std::optional<std::string> to{};
  std::optional<uint64_t> start{};
  SliceFormat format = SliceFormat::Wav;
  std::string output = "slice.wav";         // raw argument bytes
  std::optional<std::string> token_file{};  // raw argument bytes
};

// A live stream from one start of three, as GET /stream names it: a
// position, seconds back from the newest sample, or a wall-clock time; by
// default the newest sample. No output path: standard output.
struct TailArgs {
  std::string server = default_server_url();
  std::optional<uint64_t> start{};
  std::optional<std::string> seconds_ago{};
  std::optional<std::string> from{};
  SliceFormat format = SliceFormat::Wav;
  std::optional<std::string> output{};      // raw argument bytes
  std::optional<std::string> token_file{};  // raw argument bytes
};

struct ListDevicesArgs {};

struct RecoverArgs {
  std::string ring_file;              // raw argument bytes
  std::optional<std::string> output;  // raw argument bytes
};

// A mark at the newest sample, or `seconds_ago` (checked, kept as typed)
// back from it.
struct MarkArgs {
  std::string server = default_server_url();
  std::optional<std::string> label{};
  std::optional<std::string> seconds_ago{};
  std::optional<std::string> token_file{};  // raw argument bytes
};

// A clip around the newest sample: `before` and `after` seconds (checked,
// kept as typed); with `wait`, the command returns once it is saved.
struct ClipArgs {
  std::string server = default_server_url();
  std::string before = "60";
  std::string after = "0";
  std::optional<std::string> label{};
  bool wait = false;
  std::optional<std::string> token_file{};  // raw argument bytes
};

enum class ArchiveAction { Check, List, Rebuild };

// `archive check DIR`, `archive list DIR` or `archive rebuild DIR`; the times
// (checked, kept as typed) narrow a list.
struct ArchiveArgs {
  ArchiveAction action = ArchiveAction::List;
  std::string dir;  // raw argument bytes
  std::optional<std::string> from{};
  std::optional<std::string> to{};
};

enum class ConfigAction { Check, Show };

// `config check FILE` or `config show`, both with serve's options: the
// settings serve would run with, from `file` (or serve.config), the command
// line and the defaults.
struct ConfigArgs {
  ConfigAction action = ConfigAction::Check;
  std::optional<std::string> file{};  // raw argument bytes
  ServeArgs serve{};
};

// In the order of the subcommands in help output and dispatch.
using Command = std::variant<ServeArgs, StatusArgs, ReadArgs, TailArgs, ListDevicesArgs,
                             RecoverArgs, MarkArgs, ClipArgs, ArchiveArgs, ConfigArgs>;

enum class SettingSource { Default, CommandLine, File };

// One value of one option of the parsed subcommand, and where it came from.
// A repeatable option has one per value; an option without a value and
// without a default has one without a value.
struct Setting {
  std::string name;                  // the long name
  std::optional<std::string> value;  // as typed (switches: true or false)
  SettingSource source = SettingSource::Default;
  std::string file{};  // SettingSource::File: the configuration file's path
  size_t line = 0;     // and the line, from 1
};

struct Cli {
  Command command;
  // Every named option's settings in declaration order, the configuration
  // file's own option and help excepted.
  std::vector<Setting> settings{};
};

// What the parser decided instead of a Cli: help, version or a usage error.
// The caller writes the texts and ends the process with `status`.
struct CliExit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

using CliOutcome = std::variant<Cli, CliExit>;

// `args` are the process arguments, args[0] being the program's path. Help
// pages fit the terminal when standard output is one, else 100 columns.
CliOutcome parse_command_line(const std::vector<std::string>& args);

// The same, with help pages laid out for `help_width` columns.
CliOutcome parse_command_line(const std::vector<std::string>& args, size_t help_width);

}  // namespace auralith
