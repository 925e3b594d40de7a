/*
 * Builds the grammar of the command line as data: a list of subcommands, each with a starting
 * record, its options and sometimes a last check. Small value kinds turn an argument's text into a
 * typed value, and the option builders wrap a kind and a member pointer into an `assign` closure
 * that writes into the record inside the Command variant. Rules between options are lists of long
 * names; what such lists cannot say goes into a finish function that sees the filled record. The
 * config subcommand is made from a copy of serve's options, so serve has to be built first.
 */
#include "cli/grammar.h"

#include <fmt/format.h>

#include <cctype>
#include <limits>
#include <type_traits>
#include <utility>

#include "cli/value_parsers.h"
#include "core/decimal_seconds.h"
#include "core/text.h"
#include "core/wall_time.h"

namespace auralith {

namespace {

// Value kinds: how a text becomes a typed value, and a typed default text.

Result<std::string, ValueError> require_utf8(std::string_view text) {
  if (!is_valid_utf8(text)) return fail(ValueError{ValueError::Kind::InvalidUtf8, {}});
  return std::string(text);
}

// Rewraps a parser's plain message as an Unparsable error, so that the kinds share one error type.
// The kinds call it after their own UTF-8 check, which is why bad bytes are reported as
// InvalidUtf8 and not as a bad number.
template <class T>
Result<T, ValueError> from_reason(Result<T, std::string> r) {
  if (!r) return fail(ValueError{ValueError::Kind::Unparsable, r.error()});
  return *r;
}

// The shape the kinds share: `Value` is the type stored, `convert` reads one argument and
// `to_text` writes a default as text. The option builders take a kind as a template parameter, so
// there is no base class, and value_option needs `to_text` to compile even for options that pass
// no default.
struct TextKind {
  using Value = std::string;
  static Result<Value, ValueError> convert(std::string_view s) { return require_utf8(s); }
  static std::string to_text(const Value& v) { return v; }
};

// Paths are the raw argument bytes; any bytes will do.
struct PathKind {
  using Value = std::string;
  static Result<Value, ValueError> convert(std::string_view s) { return std::string(s); }
  static std::string to_text(const Value& v) { return v; }
};

struct Float32Kind {
  using Value = float;
  static Result<Value, ValueError> convert(std::string_view s) {
    if (!is_valid_utf8(s)) return fail(ValueError{ValueError::Kind::InvalidUtf8, {}});
    return from_reason(parse_float32(s));
  }
  static std::string to_text(Value v) { return fmt::format("{}", v); }
};

struct Unsigned64Kind {
  using Value = uint64_t;
  static Result<Value, ValueError> convert(std::string_view s) {
    if (!is_valid_utf8(s)) return fail(ValueError{ValueError::Kind::InvalidUtf8, {}});
    return from_reason(parse_unsigned64(s));
  }
  static std::string to_text(Value v) { return fmt::format("{}", v); }
};

template <class T>
struct RangedUnsignedKind {
  using Value = T;
  static Result<Value, ValueError> convert(std::string_view s) {
    if (!is_valid_utf8(s)) return fail(ValueError{ValueError::Kind::InvalidUtf8, {}});
    // The limit is the type's own maximum, 65535 for uint16_t, and the cast below relies on the
    // parser refusing anything above it: 65537 cast unchecked would become 1.
    auto r = parse_ranged_unsigned(s, std::numeric_limits<T>::max());
    if (!r) return fail(ValueError{ValueError::Kind::Unparsable, r.error()});
    return static_cast<T>(*r);
  }
  static std::string to_text(Value v) { return fmt::format("{}", v); }
};

// A plain non-negative decimal number of seconds. Kept as typed once it
// reads as one: the service turns it into frames at its own rate.
struct SecondsKind {
  using Value = std::string;
  static Result<Value, ValueError> convert(std::string_view s) {
    if (!is_valid_utf8(s)) return fail(ValueError{ValueError::Kind::InvalidUtf8, {}});
    // The parsed number is dropped after the check. Defaults such as "60" do not come through
    // here, so a default written into a record has to be a valid number by itself.
    if (auto d = parse_decimal_seconds(s); !d) {
      return fail(ValueError{ValueError::Kind::Unparsable, d.error().message()});
    }
    return std::string(s);
  }
  static std::string to_text(const Value& v) { return v; }
};

// A wall-clock time, RFC 3339 or Unix seconds. Kept as typed once it reads
// as one: the service reads it with the same rules.
struct TimePointKind {
  using Value = std::string;
  static Result<Value, ValueError> convert(std::string_view s) {
    if (!is_valid_utf8(s)) return fail(ValueError{ValueError::Kind::InvalidUtf8, {}});
    if (auto t = parse_time_point(s); !t) {
      return fail(ValueError{ValueError::Kind::Unparsable, t.error().message()});
    }
    return std::string(s);
  }
  static std::string to_text(const Value& v) { return v; }
};

struct SliceFormatKind {
  using Value = SliceFormat;
  // The one list behind parsing, the words in possible_values and the match on file extensions in
  // format_named_by. A new format has to be added here to be accepted in any of the three.
  static constexpr SliceFormat kAll[] = {SliceFormat::Wav, SliceFormat::Raw, SliceFormat::Flac};
  static Result<Value, ValueError> convert(std::string_view s) {
    if (!is_valid_utf8(s)) return fail(ValueError{ValueError::Kind::InvalidUtf8, {}});
    for (SliceFormat f : kAll) {
      // The comparison is exact, so `--format FLAC` is refused although an output named take.FLAC
      // is recognized: only format_named_by lowers the case first.
      if (s == slice_format_word(f)) return f;
    }
    return fail(ValueError{ValueError::Kind::NotPossible, {}});
  }
  static std::string to_text(Value v) { return std::string(slice_format_word(v)); }
  static std::vector<std::string> possible_values() {
    std::vector<std::string> words;
    for (SliceFormat f : kAll) words.emplace_back(slice_format_word(f));
    return words;
  }
};

// A length of time held as whole seconds: `90m` becomes 5400 and `12h` becomes 43200. Unlike
// SecondsKind it stores the number, not the typed text.
struct DurationKind {
  using Value = uint64_t;
  static Result<Value, ValueError> convert(std::string_view s) {
    if (!is_valid_utf8(s)) return fail(ValueError{ValueError::Kind::InvalidUtf8, {}});
    return from_reason(parse_duration_seconds(s));
  }
  // The suffix keeps the unit visible: 5400 is written as `5400s`, a form the option itself
  // accepts.
  static std::string to_text(Value v) { return fmt::format("{}s", v); }
};

// A size held in bytes, with suffixes in powers of 1024: `500M` becomes 500 * 1048576 = 524288000.
struct SizeKind {
  using Value = uint64_t;
  static Result<Value, ValueError> convert(std::string_view s) {
    if (!is_valid_utf8(s)) return fail(ValueError{ValueError::Kind::InvalidUtf8, {}});
    return from_reason(parse_size_bytes(s));
  }
  static std::string to_text(Value v) { return fmt::format("{}", v); }
};

struct PercentKind {
  using Value = float;
  static Result<Value, ValueError> convert(std::string_view s) {
    if (!is_valid_utf8(s)) return fail(ValueError{ValueError::Kind::InvalidUtf8, {}});
    return from_reason(parse_percent(s));
  }
  static std::string to_text(Value v) { return fmt::format("{}", v); }
};

// The three words are spelled out in convert, to_text and possible_values, so a new action has to
// be added to all of them as well as to the enum.
struct ArchiveActionKind {
  using Value = ArchiveAction;
  static Result<Value, ValueError> convert(std::string_view s) {
    if (!is_valid_utf8(s)) return fail(ValueError{ValueError::Kind::InvalidUtf8, {}});
    if (s == "check") return ArchiveAction::Check;
    if (s == "list") return ArchiveAction::List;
    if (s == "rebuild") return ArchiveAction::Rebuild;
    return fail(ValueError{ValueError::Kind::NotPossible, {}});
  }
  static std::string to_text(Value v) {
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when an action is added. The return after the switch covers a value outside the named ones,
    // which the language permits.
    switch (v) {
      case ArchiveAction::Check:
        return "check";
      case ArchiveAction::List:
        return "list";
      case ArchiveAction::Rebuild:
        return "rebuild";
    }
    return "list";
  }
  static std::vector<std::string> possible_values() { return {"check", "list", "rebuild"}; }
};

// True for the kinds with a fixed set of words. value_option tests it at compile time, so the
// other kinds need not define an empty list.
template <class Kind>
concept HasPossibleValues = requires {
  Kind::possible_values();
};

// Bundles the three names so that a call can write them as one braced group. A `short_name` of 0
// means there is no short form, and a positional argument leaves `long_name` empty.
struct Names {
  char short_name;
  std::string long_name;
  std::string value_name;
};

// An option that fills `field` of the argument record `Args`. `field` holds
// the kind's value, or an optional one for an option that may stay absent.
template <class Kind, class Args, class Field>
OptionDef value_option(Names names, Field Args::*field,
                       std::optional<typename Kind::Value> default_value, std::string help,
                       bool required = false) {
  OptionDef def;
  def.short_name = names.short_name;
  def.long_name = std::move(names.long_name);
  def.value_name = std::move(names.value_name);
  def.help = std::move(help);
  def.required = required;
  // This text does not fill the field. The value of an untouched field comes from the record in
  // the CommandDef, which is why the commands pass `d.field` of that same record: a different
  // default here would make help and behaviour disagree.
  if (default_value) def.default_text = Kind::to_text(*default_value);
  if constexpr (HasPossibleValues<Kind>) def.possible_values = Kind::possible_values();
  // The closure keeps just the member pointer and receives the command when it runs, so one
  // definition works on any Command that holds `Args`. With another alternative in the variant
  // std::get throws std::bad_variant_access; on_serve_record avoids that for `config`. A refused
  // text returns before the assignment and leaves the field as it was.
  def.assign = [field](Command& command, std::string_view text) -> std::optional<ValueError> {
    auto value = Kind::convert(text);
    if (!value) return value.error();
    // The same assignment serves both field types: a plain field is replaced, and an std::optional
    // one gets its value. A second call replaces the first value, unlike the closure of
    // repeatable_option.
    std::get<Args>(command).*field = std::move(*value);
    return std::nullopt;
  };
  return def;
}

// An option that may be given again and again, each value appended to the
// list `field`.
template <class Kind, class Args>
OptionDef repeatable_option(Names names, std::vector<typename Kind::Value> Args::*field,
                            std::string help) {
  OptionDef def;
  def.short_name = names.short_name;
  def.long_name = std::move(names.long_name);
  def.value_name = std::move(names.value_name);
  def.help = std::move(help);
  def.repeatable = true;
  def.assign = [field](Command& command, std::string_view text) -> std::optional<ValueError> {
    auto value = Kind::convert(text);
    if (!value) return value.error();
    (std::get<Args>(command).*field).push_back(std::move(*value));
    return std::nullopt;
  };
  return def;
}

// A required word without an option name that fills `field`.
template <class Kind, class Args, class Field>
OptionDef positional_argument(std::string value_name, Field Args::*field, std::string help) {
  // The group holds no short and no long name. Rules name options by their long name, so another
  // option's lists cannot refer to a positional; a condition on its value has to go into a finish
  // function, as settle_archive_times does.
  OptionDef def = value_option<Kind>({0, "", std::move(value_name)}, field, std::nullopt,
                                     std::move(help), /*required=*/true);
  def.positional = true;
  return def;
}

// Makes an option without a value and leaves `assign` empty, which is enough for help and version
// because their `action` says what happens. Code that wraps `assign`, as config_command does, has
// to test it first.
OptionDef flag(char short_name, std::string long_name, std::string help, FlagAction action) {
  OptionDef def;
  def.short_name = short_name;
  def.long_name = std::move(long_name);
  def.help = std::move(help);
  def.action = action;
  return def;
}

// An option without a value that sets `field` to true when given.
template <class Args>
OptionDef switch_option(std::string long_name, bool Args::*field, std::string help) {
  OptionDef def = flag(0, std::move(long_name), std::move(help), FlagAction::None);
  // The text is ignored and the field can only become true. False is the record's starting value,
  // so a caller that means false has to leave this uncalled.
  def.assign = [field](Command& command, std::string_view) -> std::optional<ValueError> {
    std::get<Args>(command).*field = true;
    return std::nullopt;
  };
  return def;
}

// `def` with its rules towards other options (see OptionDef).
OptionDef with_rules(OptionDef def, std::vector<std::string> required_unless,
                     std::vector<std::string> conflicts_with,
                     std::vector<std::string> requires_options = {}) {
  // Each list replaces what the definition had, so wrapping one twice keeps only the last rules.
  // The entries are long names without the dashes, and a misspelt one still compiles.
  def.required_unless = std::move(required_unless);
  def.conflicts_with = std::move(conflicts_with);
  def.requires_options = std::move(requires_options);
  return def;
}

// `def` naming a configuration file for the command's other options.
OptionDef config_file_option(OptionDef def) {
  def.names_config_file = true;
  return def;
}

OptionDef help_flag() { return flag('h', "help", "Print help", FlagAction::Help); }

constexpr const char* kServerHelp = "Base URL of the local recorder service";
constexpr const char* kClientTokenHelp =
    "File holding the service's access token (see serve --token-file)";

// The list order is also the order of the parsed settings (see Cli::settings). Because
// config_command copies the finished list, an option added here appears in `config` too.
CommandDef serve_command() {
  using A = ServeArgs;
  const A d;  // the defaults shown in help are the ones the record starts with
  // Options that only tune MQTT or the archive name `mqtt` or `archive` in the last rule list, so
  // they need that option beside them. Their defaults sit in the record all the same:
  // mqtt_interval is 10 even without --mqtt, so code that reads the record has to look at `mqtt`
  // first.
  return {
      "serve",
      "Start the recorder service and keep a rolling 60-minute ring in memory",
      d,
      {
          config_file_option(value_option<PathKind>(
              {0, "config", "FILE"}, &A::config, std::nullopt,
              "Read the options from this file, one `name = value` line each (see `auralith "
              "help config`); an option on the command line wins over the file")),
          value_option<TextKind>({0, "listen", "LISTEN"}, &A::listen, d.listen,
                                 "Address for the local HTTP API"),
          value_option<PathKind>({'o', "output", "OUTPUT"}, &A::output, d.output,
                                 "Output WAV path written when the service exits"),
          value_option<Float32Kind>({0, "ring-minutes", "RING_MINUTES"}, &A::ring_minutes,
                                    d.ring_minutes, "Rolling ring size in minutes"),
          value_option<Float32Kind>(
              {0, "run-seconds", "RUN_SECONDS"}, &A::run_seconds, std::nullopt,
              "Stop automatically after this many seconds. By default the service runs until "
              "Ctrl-C"),
          value_option<Unsigned64Kind>({0, "status-ms", "STATUS_MS"}, &A::status_ms, d.status_ms,
                                       "TUI refresh interval in milliseconds"),
          value_option<RangedUnsignedKind<uint32_t>>(
              {0, "fallback-sample-rate", "FALLBACK_SAMPLE_RATE"}, &A::fallback_sample_rate,
              d.fallback_sample_rate, "Fallback sample rate when no microphone is available"),
          value_option<RangedUnsignedKind<uint16_t>>(
              {0, "fallback-channels", "FALLBACK_CHANNELS"}, &A::fallback_channels,
              d.fallback_channels, "Fallback channel count when no microphone is available"),
          switch_option(
              "headless", &A::headless,
              "Run without a terminal (no dashboard, no keys), as a service or from a script; "
              "stops on SIGINT, SIGTERM or SIGHUP"),
          value_option<TextKind>(
              {0, "device", "DEVICE"}, &A::device, std::nullopt,
              "Input device to record from: a name `auralith list-devices` prints, or any ALSA "
              "PCM name (plughw:CARD=Mic,DEV=0, pipewire, ...). A named device that cannot "
              "record stops the start. By default the ALSA PCM \"default\", or silence when it "
              "is unusable"),
          switch_option(
              "reconnect", &A::reconnect,
              "When the input device goes away (unplugged), keep running: record silence and "
              "reopen the device every second until it is back in the same format"),
          value_option<PathKind>(
              {0, "token-file", "TOKEN_FILE"}, &A::token_file, std::nullopt,
              "File holding the access token every API request must carry; created with a new "
              "random token when missing. Required when --listen is not a loopback address"),
          value_option<Unsigned64Kind>(
              {0, "response-memory-mib", "RESPONSE_MEMORY_MIB"}, &A::response_memory_mib,
              std::nullopt,
              "Memory for API responses in flight across all requests, in MiB; a read that does "
              "not fit is answered 503. By default the ring's size"),
          value_option<PathKind>(
              {0, "ring-file", "RING_FILE"}, &A::ring_file, std::nullopt,
              "Keep the ring in this file instead of anonymous memory, so that a crash or kill "
              "loses nothing. Audio left there unsaved is first saved beside the output"),
          value_option<Unsigned64Kind>(
              {0, "ring-sync-seconds", "RING_SYNC_SECONDS"}, &A::ring_sync_seconds,
              d.ring_sync_seconds,
              "Seconds between writes of the ring file to disk; a power cut loses at most about "
              "this much"),
          repeatable_option<TextKind>(
              {0, "notify-url", "NOTIFY_URL"}, &A::notify_urls,
              "Send every event (mark, clip saved or failed, trigger, device lost or back, gap) to "
              "this http:// or https:// URL as a JSON POST. May be given more than once"),
          value_option<TextKind>(
              {0, "mqtt", "MQTT"}, &A::mqtt, std::nullopt,
              "Publish the state and the events to this MQTT broker, mqtt://HOST:PORT, and take "
              "mark and clip commands from it"),
          with_rules(
              value_option<TextKind>({0, "mqtt-topic", "MQTT_TOPIC"}, &A::mqtt_topic, std::nullopt,
                                     "Base topic on the MQTT broker. By default "
                                     "auralith/<hostname>"),
              {}, {}, {"mqtt"}),
          with_rules(
              value_option<PathKind>({0, "mqtt-password-file", "MQTT_PASSWORD_FILE"},
                                     &A::mqtt_password_file, std::nullopt,
                                     "File whose first line is USER:PASSWORD for the MQTT broker"),
              {}, {}, {"mqtt"}),
          with_rules(value_option<Unsigned64Kind>(
                         {0, "mqtt-interval", "MQTT_INTERVAL"}, &A::mqtt_interval, d.mqtt_interval,
                         "Seconds between the state documents sent to MQTT"),
                     {}, {}, {"mqtt"}),
          with_rules(value_option<TextKind>({0, "mqtt-discovery-prefix", "PREFIX"},
                                            &A::mqtt_discovery_prefix, d.mqtt_discovery_prefix,
                                            "Topic prefix under which Home Assistant's discovery "
                                            "documents are published"),
                     {}, {"no-mqtt-discovery"}, {"mqtt"}),
          with_rules(switch_option("no-mqtt-discovery", &A::no_mqtt_discovery,
                                   "Publish no Home Assistant discovery documents"),
                     {}, {}, {"mqtt"}),
          value_option<PathKind>(
              {0, "clips-dir", "DIR"}, &A::clips_dir, std::nullopt,
              "Folder the clips are written to, created when missing. By default "
              "$XDG_DATA_HOME/auralith/clips, else ~/.local/share/auralith/clips"),
          value_option<SecondsKind>({0, "clip-before", "S"}, &A::clip_before, d.clip_before,
                                    "Seconds before the newest sample that the key k and SIGUSR1 "
                                    "keep in a clip (at most what the ring holds)"),
          value_option<SecondsKind>({0, "clip-after", "S"}, &A::clip_after, d.clip_after,
                                    "Seconds after the newest sample that the key k and SIGUSR1 "
                                    "keep in a clip"),
          value_option<Float32Kind>(
              {0, "trigger-level", "DBFS"}, &A::trigger_level, std::nullopt,
              "Keep a clip whenever the peak of a 10 ms period reaches this level in dBFS (e.g. "
              "-30)"),
          value_option<SecondsKind>({0, "trigger-before", "S"}, &A::trigger_before,
                                    d.trigger_before,
                                    "Seconds a level trigger's clip keeps before the first loud "
                                    "period"),
          value_option<SecondsKind>({0, "trigger-after", "S"}, &A::trigger_after, d.trigger_after,
                                    "Seconds a level trigger's clip keeps after the last loud "
                                    "period; a loud period within them extends the clip"),
          value_option<PathKind>(
              {0, "archive", "DIR"}, &A::archive, std::nullopt,
              "Keep the recording beyond the ring: segment files in this directory, catalogued "
              "in DIR/catalogue.sqlite (FLAC, WavPack for float streams, else WAV)"),
          with_rules(value_option<Unsigned64Kind>(
                         {0, "archive-segment-seconds", "SECONDS"}, &A::archive_segment_seconds,
                         d.archive_segment_seconds, "Length of each archive segment in seconds"),
                     {}, {}, {"archive"}),
          with_rules(value_option<DurationKind>(
                         {0, "archive-keep", "DURATION"}, &A::archive_keep, std::nullopt,
                         "Remove archive segments older than this (45s, 90m, 12h, 30d)"),
                     {}, {}, {"archive"}),
          with_rules(value_option<SizeKind>(
                         {0, "archive-max-size", "SIZE"}, &A::archive_max_size, std::nullopt,
                         "Remove the oldest archive segments while they take more than this "
                         "(bytes, or 500M, 50G, 2T in powers of 1024)"),
                     {}, {}, {"archive"}),
          with_rules(value_option<PercentKind>(
                         {0, "archive-min-free", "PERCENT"}, &A::archive_min_free, std::nullopt,
                         "Remove the oldest archive segments while less than this share of the "
                         "archive's file system is free"),
                     {}, {}, {"archive"}),
          with_rules(
              value_option<DurationKind>(
                  {0, "archive-keep-marked", "DURATION"}, &A::archive_keep_marked, std::nullopt,
                  "Let retention remove segments holding a mark once they are older than "
                  "this. By default they are kept"),
              {}, {}, {"archive"}),
          help_flag(),
      },
  };
}

CommandDef status_command() {
  using A = StatusArgs;
  const A d;
  return {
      "status",
      "Query service status from the local API",
      d,
      {
          value_option<TextKind>({0, "server", "SERVER"}, &A::server, d.server, kServerHelp),
          value_option<PathKind>({0, "token-file", "TOKEN_FILE"}, &A::token_file, std::nullopt,
                                 kClientTokenHelp),
          help_flag(),
      },
  };
}

// The format an output name asks for by its extension (".wav", ".raw",
// ".flac", in any case); none for another name, standard output included.
std::optional<SliceFormat> format_named_by(std::string_view path) {
  // The last dot decides: `take.FLAC` names a format, while `take.wav.bak` names none.
  size_t dot = path.rfind('.');
  // A slash after the last dot means the dot belongs to a directory: in `/tmp/a.b/out` the dot is
  // at 6 and a slash follows at 8, so the name has no extension.
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string extension(path.substr(dot + 1));
  // std::tolower is undefined for a negative value other than EOF, and a path may hold bytes above
  // 127, which a signed char makes negative; hence the cast to unsigned char.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (SliceFormat f : SliceFormatKind::kAll) {
    if (extension == slice_format_word(f)) return f;
  }
  return std::nullopt;
}

// The output's extension chooses the format unless --format names one; the
// two may not disagree. With no output named, a FLAC window goes to
// slice.flac (a raw one, like a WAV one, to slice.wav).
std::optional<std::string> settle_read_format(Command& command, const GivenOption& given) {
  ReadArgs& args = std::get<ReadArgs>(command);
  if (!given("output")) {
    if (args.format == SliceFormat::Flac) args.output = "slice.flac";
    return std::nullopt;
  }
  std::optional<SliceFormat> named = format_named_by(args.output);
  // An extension that names no format, as in `take.bin`, or none at all, leaves --format or its
  // Wav default in force.
  if (!named) return std::nullopt;
  // Asks whether the option was given, not whether the value differs from the default. The default
  // is Wav, so `--format wav` typed beside `take.flac` would otherwise look like no --format at
  // all, and the contradiction would pass unnoticed. `-o take.flac` alone takes this branch and
  // becomes Flac.
  if (!given("format")) {
    args.format = *named;
    return std::nullopt;
  }
  if (*named == args.format) return std::nullopt;
  // `--format wav -o take.flac` arrives here with Wav in the record and Flac from the name. The
  // path is raw bytes, so it is made valid UTF-8 with control characters escaped before it goes
  // into a message.
  return fmt::format(
      "the argument '--format {}' contradicts '--output {}', whose name asks for {}: leave out "
      "--format or name a .{} file",
      slice_format_word(args.format), escape_control_characters(lossy_utf8(args.output)),
      slice_format_word(*named), slice_format_word(args.format));
}

CommandDef read_command() {
  using A = ReadArgs;
  const A d;
  // Each forbidden pair is written once, on one of the two options, so the rules rely on a
  // conflict holding in both directions. --count-samples is marked required and lists the options
  // that lift this; `start` is in that list but not among its conflicts, because the two may go
  // together. Thus `--start 96000 --seconds 2` passes, and `--start 96000 --end-back-seconds 1`
  // breaks the latter's list. --end-back-samples has the default 0, so its conflicts have to look
  // at whether it was given, not at its value.
  return {
      "read",
      "Read a slice from the head backwards and write it to a file",
      d,
      {
          value_option<TextKind>({0, "server", "SERVER"}, &A::server, d.server, kServerHelp),
          // A window is named one way of four, as GET /read names it:
          // counted back (--end-back-samples, --count-samples), by duration
          // (--seconds, --end-back-seconds), by clock (--from, --to) or by
          // position (--start, with --count-samples or --seconds). The rules
          // below refuse every mixture the service would refuse.
          with_rules(
              value_option<Unsigned64Kind>(
                  {0, "end-back-samples", "END_BACK_SAMPLES"}, &A::end_back_samples,
                  d.end_back_samples,
                  "Number of interleaved samples between the window end and the current head"),
              {}, {"seconds", "end-back-seconds", "from", "to", "start"}),
          with_rules(
              value_option<Unsigned64Kind>({0, "count-samples", "COUNT_SAMPLES"}, &A::count_samples,
                                           std::nullopt, "Number of interleaved samples to read",
                                           /*required=*/true),
              {"seconds", "end-back-seconds", "from", "to", "start"},
              {"seconds", "end-back-seconds", "from", "to"}),
          with_rules(value_option<SecondsKind>(
                         {0, "seconds", "SECONDS"}, &A::seconds, std::nullopt,
                         "Length of the window in seconds (a decimal, rounded to whole frames), "
                         "counted back from the head, or forward from --start"),
                     {}, {"from", "to"}),
          with_rules(
              value_option<SecondsKind>(
                  {0, "end-back-seconds", "END_BACK_SECONDS"}, &A::end_back_seconds, std::nullopt,
                  "Seconds between the window end and the current head, with --seconds"),
              {}, {"from", "to", "start"}, {"seconds"}),
          with_rules(value_option<TimePointKind>(
                         {0, "from", "FROM"}, &A::from, std::nullopt,
                         "Wall-clock time of the window's first sample: RFC 3339 "
                         "(2026-12-15T10:41:05Z, or with an offset) or Unix seconds"),
                     {}, {"start"}),
          with_rules(value_option<TimePointKind>(
                         {0, "to", "TO"}, &A::to, std::nullopt,
                         "Wall-clock time of the window's end, written like --from. By default "
                         "the newest sample"),
                     {}, {"start"}, {"from"}),
          value_option<Unsigned64Kind>(
              {0, "start", "START"}, &A::start, std::nullopt,
              "Position of the window's first sample: the service's sample count (the total "
              "`auralith status` shows) when it was recorded. The window runs up to the head "
              "unless --count-samples or --seconds is given"),
          value_option<SliceFormatKind>({0, "format", "FORMAT"}, &A::format, d.format,
                                        "Output format"),
          value_option<PathKind>({'o', "output", "OUTPUT"}, &A::output, d.output,
                                 "Output file path"),
          value_option<PathKind>({0, "token-file", "TOKEN_FILE"}, &A::token_file, std::nullopt,
                                 kClientTokenHelp),
          help_flag(),
      },
      settle_read_format,
  };
}

// Unlike read it has no finish function, so --format alone picks the format, whatever extension
// the output name has. The output has no default either: an absent value means standard output.
CommandDef tail_command() {
  using A = TailArgs;
  const A d;
  // The three starts exclude each other in pairs: `start` names the other two, `seconds-ago` names
  // `from`, and `from` needs no list of its own. None is required, since no start means the newest
  // sample.
  return {
      "tail",
      "Stream the recording as it is captured, to standard output or a file",
      d,
      {
          value_option<TextKind>({0, "server", "SERVER"}, &A::server, d.server, kServerHelp),
          // One start of three, as GET /stream names it.
          with_rules(value_option<Unsigned64Kind>(
                         {0, "start", "START"}, &A::start, std::nullopt,
                         "Position of the first sample sent: the service's sample count (the "
                         "total `auralith status` shows) when it was recorded"),
                     {}, {"seconds-ago", "from"}),
          with_rules(value_option<SecondsKind>(
                         {0, "seconds-ago", "SECONDS_AGO"}, &A::seconds_ago, std::nullopt,
                         "Start this many seconds before the newest sample (a decimal, rounded "
                         "to whole frames); what is held is sent at once, then the stream goes "
                         "on live"),
                     {}, {"from"}),
          value_option<TimePointKind>(
              {0, "from", "FROM"}, &A::from, std::nullopt,
              "Wall-clock time of the first sample sent: RFC 3339 (2026-12-15T10:41:05Z, or "
              "with an offset) or Unix seconds. By default the stream starts at the newest "
              "sample"),
          value_option<SliceFormatKind>({0, "format", "FORMAT"}, &A::format, d.format,
                                        "Output format"),
          value_option<PathKind>({'o', "output", "OUTPUT"}, &A::output, std::nullopt,
                                 "Write the stream to this file instead of standard output"),
          value_option<PathKind>({0, "token-file", "TOKEN_FILE"}, &A::token_file, std::nullopt,
                                 kClientTokenHelp),
          help_flag(),
      },
  };
}

// Has no settings, yet gets its own empty record, because the type held in the Command variant
// tells which subcommand was parsed.
CommandDef list_devices_command() {
  return {
      "list-devices", "List visible input devices on this host", ListDevicesArgs{}, {help_flag()}};
}

}  // namespace

// Gives `<RING_FILE>`, `--headless` or `--output <OUTPUT>`. The positional case has to come first:
// its long name is empty, so the last line would give `-- <RING_FILE>`. The short form is left
// out.
std::string OptionDef::display() const {
  if (positional) return fmt::format("<{}>", value_name);
  if (!takes_value()) return "--" + long_name;
  return fmt::format("--{} <{}>", long_name, value_name);
}

// Starts from a plain A{} since no option has a default to show. The empty ring_file in it is
// overwritten in a valid command line, because the positional is required.
CommandDef recover_command() {
  using A = RecoverArgs;
  return {
      "recover",
      "Save the audio left in a ring file by a service that crashed or was killed",
      A{},
      {
          positional_argument<PathKind>("RING_FILE", &A::ring_file,
                                        "Ring file written by serve --ring-file"),
          value_option<PathKind>({'o', "output", "OUTPUT"}, &A::output, std::nullopt,
                                 "Output WAV path. By default capture-recovered-<UTC time>.wav in "
                                 "the current directory, never replacing a file"),
          help_flag(),
      },
  };
}

// TextKind checks the label only for UTF-8; the 200 bytes in the help text are not tested here. No
// label and an empty label stay distinct in the record.
CommandDef mark_command() {
  using A = MarkArgs;
  const A d;
  return {
      "mark",
      "Mark a moment of the recording with a label",
      d,
      {
          value_option<TextKind>({0, "server", "SERVER"}, &A::server, d.server, kServerHelp),
          value_option<TextKind>({0, "label", "TEXT"}, &A::label, std::nullopt,
                                 "Label of the mark (UTF-8, at most 200 bytes)"),
          value_option<SecondsKind>({0, "seconds-ago", "S"}, &A::seconds_ago, std::nullopt,
                                    "Seconds back from the newest sample (a decimal, rounded down "
                                    "to a frame). By default the newest sample"),
          value_option<PathKind>({0, "token-file", "TOKEN_FILE"}, &A::token_file, std::nullopt,
                                 kClientTokenHelp),
          help_flag(),
      },
  };
}

// The seconds are strings, so the defaults 60 and 0 are shown exactly as the record spells them.
// `--wait` only sets a flag; the waiting is left to the code that runs the command.
CommandDef clip_command() {
  using A = ClipArgs;
  const A d;
  return {
      "clip",
      "Keep the last seconds of the recording, and what follows, in a clip file",
      d,
      {
          value_option<TextKind>({0, "server", "SERVER"}, &A::server, d.server, kServerHelp),
          value_option<SecondsKind>({0, "before", "S"}, &A::before, d.before,
                                    "Seconds before the newest sample"),
          value_option<SecondsKind>({0, "after", "S"}, &A::after, d.after,
                                    "Seconds after the newest sample; the clip is saved once they "
                                    "are captured"),
          value_option<TextKind>({0, "label", "TEXT"}, &A::label, std::nullopt,
                                 "Label of the clip (UTF-8, at most 200 bytes)"),
          switch_option("wait", &A::wait, "Return once the clip is saved"),
          value_option<PathKind>({0, "token-file", "TOKEN_FILE"}, &A::token_file, std::nullopt,
                                 kClientTokenHelp),
          help_flag(),
      },
  };
}

// `--from`/`--to` narrow a list; a check covers the whole archive, and so
// does a rebuild.
std::optional<std::string> settle_archive_times(Command& command, const GivenOption& given) {
  const ArchiveArgs& args = std::get<ArchiveArgs>(command);
  // This cannot be a conflict rule: such rules name options, while this one depends on the word
  // given for ACTION, known only once the record is filled.
  if (args.action == ArchiveAction::Check && (given("from") || given("to"))) {
    return "--from and --to narrow `archive list`; `archive check` checks the whole archive";
  }
  if (args.action == ArchiveAction::Rebuild && (given("from") || given("to"))) {
    return "--from and --to narrow `archive list`; `archive rebuild` reads every segment";
  }
  return std::nullopt;
}

// ACTION stands before DIR, as in `archive check DIR`. The record starts as List, but the required
// ACTION overwrites that, so a user cannot get a list by leaving the word out.
CommandDef archive_command() {
  using A = ArchiveArgs;
  return {
      "archive",
      "Check, list or rebuild the archive a service keeps with serve --archive",
      A{},
      {
          positional_argument<ArchiveActionKind>(
              "ACTION", &A::action,
              "check: compare the catalogue with the files and name every fault; list: print "
              "the segments; rebuild: write a new catalogue from the segment files, setting the "
              "old one aside (refused while a service keeps the archive)"),
          positional_argument<PathKind>("DIR", &A::dir, "Archive directory (serve --archive)"),
          value_option<TimePointKind>({0, "from", "FROM"}, &A::from, std::nullopt,
                                      "List the segments that end after this time: RFC 3339 or "
                                      "Unix seconds"),
          value_option<TimePointKind>({0, "to", "TO"}, &A::to, std::nullopt,
                                      "List the segments that start before this time"),
          help_flag(),
      },
      settle_archive_times,
  };
}

struct ConfigActionKind {
  using Value = ConfigAction;
  static Result<Value, ValueError> convert(std::string_view s) {
    if (!is_valid_utf8(s)) return fail(ValueError{ValueError::Kind::InvalidUtf8, {}});
    if (s == "check") return ConfigAction::Check;
    if (s == "show") return ConfigAction::Show;
    return fail(ValueError{ValueError::Kind::NotPossible, {}});
  }
  // Only Check is tested, so a third action would be written as `show` until this line is
  // extended.
  static std::string to_text(Value v) { return v == ConfigAction::Check ? "check" : "show"; }
  static std::vector<std::string> possible_values() { return {"check", "show"}; }
};

// Runs `step` on the serve record inside a config record, so serve's own
// conversions and rules serve `config` unchanged.
template <class R, class Step>
R on_serve_record(Command& command, Step step) {
  ConfigArgs& args = std::get<ConfigArgs>(command);
  // Serve's closures look for a ServeArgs inside the Command they get, and a ConfigArgs there
  // would make std::get throw. So the record is moved into a Command of its own for the step.
  // Meanwhile args.serve is only a moved-from shell, and the step has to work on its parameter,
  // not on the outer command.
  Command serve = std::move(args.serve);
  R result = step(serve);
  // Done whatever the result says, so after a refused value the settings gathered so far are back
  // in place.
  args.serve = std::get<ServeArgs>(std::move(serve));
  return result;
}

// `config` takes every option of serve, filling the serve record it holds.
CommandDef config_command(const CommandDef& serve) {
  using A = ConfigArgs;
  OptionDef file = positional_argument<PathKind>(
      "FILE", &A::file, "Configuration file to check or show (the same as --config FILE)");
  // FILE may be left out, because `show` can run without a file and `--config FILE` is the other
  // way to name one; the finish function below refuses `check` with neither. Giving both is a
  // conflict, so the question of which one wins does not arise.
  file.required = false;
  file.names_config_file = true;
  file.conflicts_with = {"config"};
  // The two positionals come first and serve's options are appended below. The help flag comes
  // along with these, so adding one here would list it twice.
  CommandDef def{
      "config",
      "Check serve's configuration file, or show the settings serve would run with",
      A{},
      {
          positional_argument<ConfigActionKind>(
              "ACTION", &A::action,
              "check: refuse the file as serve would, naming the line, or say it is valid; "
              "show: print every setting, `name = value  # from FILE:LINE`, `# command line` or "
              "`# default`"),
          std::move(file),
      },
  };
  // The loop variable is a copy, so closures can be moved out of it while `serve` keeps its own
  // for the real serve command. The help flag has no closure and is copied as it is.
  for (OptionDef option : serve.options) {
    if (option.assign) {
      // The old closure is moved into the capture before the new one is assigned over it. The
      // wrapper only changes which record is written; names, help, defaults and rules stay those
      // of serve, so `config show --mqtt-topic x` needs --mqtt just as serve does.
      option.assign = [inner = std::move(option.assign)](Command& command, std::string_view text) {
        return on_serve_record<std::optional<ValueError>>(
            command, [&](Command& serve) { return inner(serve, text); });
      };
    }
    def.options.push_back(std::move(option));
  }
  // Captures a copy of the function, because `serve` refers to a local of command_grammar that is
  // gone by the time the grammar is used.
  def.finish = [serve_finish = serve.finish](
                   Command& command, const GivenOption& given) -> std::optional<std::string> {
    const ConfigArgs& args = std::get<ConfigArgs>(command);
    // The file has two possible homes: the positional FILE fills args.file, while `--config` runs
    // serve's closure and fills args.serve.config. `config check` alone stops here; `config show`
    // alone goes on.
    if (args.action == ConfigAction::Check && !args.file && !args.serve.config) {
      return "`config check` needs the configuration FILE to check";
    }
    if (!serve_finish) return std::nullopt;
    // `given` is passed on unchanged, which works because the copied options keep serve's long
    // names.
    return on_serve_record<std::optional<std::string>>(
        command, [&](Command& serve) { return serve_finish(serve, given); });
  };
  def.options_of = serve.name;
  return def;
}

Grammar command_grammar() {
  CommandDef serve = serve_command();
  // Has to come before the return, where `serve` is moved away: config_command reads its options,
  // name and finish function.
  CommandDef config = config_command(serve);
  // The subcommands stand in the order of the alternatives in Command, from ServeArgs to
  // ConfigArgs, so a new one needs the same position in both.
  return {
      "auralith",
      AURALITH_VERSION,  // the project's version, handed down by the build
      "Rolling native-format microphone ring buffer with local CLI/API access",
      "Print this message or the help of the given subcommand(s)",
      {help_flag(), flag('V', "version", "Print version", FlagAction::Version)},
      {std::move(serve), status_command(), read_command(), tail_command(), list_devices_command(),
       recover_command(), mark_command(), clip_command(), archive_command(), std::move(config)},
  };
}

}  // namespace auralith
