/*
 * Checks the command-line parser in process, by handing it argument lists and inspecting the
 * outcome. An outcome is either a CliExit, with a status and the text for both streams, or a Cli
 * holding the options of the chosen subcommand. The helpers exit_of and args_of unwrap these two
 * and record a test failure when the other one turns up. The tests cover usage errors, accepted
 * forms and defaults, and the wording and layout of the help pages. The terminal width is passed
 * in, so wrapping does not depend on where the tests run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>

#include "cli/cli.h"

namespace auralith {
namespace {

// The width handed to the parser for laying out help; the wrapping tests use a narrower one
// instead.
constexpr size_t kWidth = 100;

// Puts the program's name in front, as argv has it. `program` can be replaced to test how usage
// lines derive their name from it. Tests that keep their words in vectors build the list
// themselves and call parse_command_line directly.
CliOutcome parse(std::initializer_list<std::string> words, std::string program = "auralith") {
  std::vector<std::string> args{std::move(program)};
  args.insert(args.end(), words);
  return parse_command_line(args, kWidth);
}

// Unwraps an outcome that should have ended the program. If the line was parsed after all, the
// failure is recorded and an empty CliExit is returned, so the caller's checks still run.
CliExit exit_of(const CliOutcome& outcome) {
  if (const CliExit* e = std::get_if<CliExit>(&outcome)) return *e;
  ADD_FAILURE() << "parsed instead of exiting";
  return {};
}

// Unwraps the options of the subcommand the test expects. Two things can go wrong, an exit or
// another subcommand, and each is recorded as a failure before default options are returned.
// Checking first also avoids the exception std::get would throw. Args has to be one of Command's
// alternatives and default constructible.
template <class Args>
Args args_of(const CliOutcome& outcome) {
  if (const CliExit* e = std::get_if<CliExit>(&outcome)) {
    // Shows the parser's own message, which says what it refused.
    ADD_FAILURE() << "exited with " << e->status << ":\n" << e->err;
    return {};
  }
  const Command& command = std::get<Cli>(outcome).command;
  if (!std::holds_alternative<Args>(command)) {
    ADD_FAILURE() << "another subcommand was chosen";
    return {};
  }
  return std::get<Args>(command);
}

// Builds the full text of a usage error: the message, a blank line, the usage line, a blank line
// and the hint. Neither argument should end in a newline, because the separators are added here.
std::string report(std::string_view message, std::string_view usage) {
  return "error: " + std::string(message) + "\n\n" + std::string(usage) +
         "\n\nFor more information, try '--help'.\n";
}

// Usage lines as printed when the program is called auralith. A required option or file is spelled
// out in the line, while the optional ones are covered by [OPTIONS].
constexpr const char* kTopUsage = "Usage: auralith <COMMAND>";
constexpr const char* kServeUsage = "Usage: auralith serve [OPTIONS]";
constexpr const char* kStatusUsage = "Usage: auralith status [OPTIONS]";
constexpr const char* kReadUsage = "Usage: auralith read [OPTIONS] --count-samples <COUNT_SAMPLES>";
constexpr const char* kListUsage = "Usage: auralith list-devices";
constexpr const char* kRecoverUsage = "Usage: auralith recover [OPTIONS] <RING_FILE>";

struct UsageErrorCase {
  // The words after the program's name, which the loops add in front.
  std::vector<std::string> words;
  // The text between "error: " and the blank line before the usage. It may span lines, as it does
  // for the possible values of --format.
  std::string message;
  const char* usage;
};

// Names are matched in full and in their exact case: 'ser', 'Serve' and '--ring' are unknown,
// although longer or lowercase names exist. A switch refuses any attached value. After "--" a word
// is no longer an option, so `read --count-samples 1 -- --format` complains about an extra
// argument, as read takes none.
TEST(CommandLineErrors, EachMessageWithItsUsageLine) {
  // Numbers fail in different ways. For --count-samples the minus sign of -5 is an invalid digit.
  // For --fallback-sample-rate, -1 is read as a number and then found outside 0 to 4294967295,
  // while -99999999999999999999 is too small to be read at all. Twenty nines exceed the largest
  // 64-bit value, 18446744073709551615, so --end-back-samples reports an overflow.
  const UsageErrorCase cases[] = {
      {{"record"}, "unrecognized subcommand 'record'", kTopUsage},
      {{"Serve"}, "unrecognized subcommand 'Serve'", kTopUsage},
      {{"ser"}, "unrecognized subcommand 'ser'", kTopUsage},  // no abbreviations
      {{""}, "unrecognized subcommand ''", kTopUsage},
      {{"-x"}, "unexpected argument '-x' found", kTopUsage},
      {{"--"}, "unexpected argument '--' found", kTopUsage},
      {{"--help=x"}, "unexpected argument '--help=x' found", kTopUsage},
      // Options belong after their subcommand's word.
      {{"--listen", "a", "serve"}, "unexpected argument '--listen' found", kTopUsage},
      {{"serve", "-V"}, "unexpected argument '-V' found", kServeUsage},
      {{"serve", "--version"}, "unexpected argument '--version' found", kServeUsage},
      {{"serve", "--ring"}, "unexpected argument '--ring' found", kServeUsage},
      {{"serve", "--ring=5"}, "unexpected argument '--ring=5' found", kServeUsage},
      {{"serve", "extra"}, "unexpected argument 'extra' found", kServeUsage},
      {{"serve", "-"}, "unexpected argument '-' found", kServeUsage},
      {{"serve", "--help=yes"}, "unexpected argument '--help=yes' found", kServeUsage},
      {{"serve", "--headless=yes"}, "unexpected argument '--headless=yes' found", kServeUsage},
      {{"serve", "--headless", "--headless"},
       "the argument '--headless' cannot be used multiple times",
       kServeUsage},
      {{"status", "-o", "x"}, "unexpected argument '-o' found", kStatusUsage},
      {{"list-devices", "--server", "x"}, "unexpected argument '--server' found", kListUsage},
      {{"recover"},
       "the following required arguments were not provided:\n  <RING_FILE>",
       kRecoverUsage},
      {{"recover", "-o", "x.wav"},
       "the following required arguments were not provided:\n  <RING_FILE>",
       kRecoverUsage},
      {{"recover", "a", "b"}, "unexpected argument 'b' found", kRecoverUsage},
      {{"recover", "--=a"}, "unexpected argument '--=a' found", kRecoverUsage},
      {{"recover", "--ring-file", "a"}, "unexpected argument '--ring-file' found", kRecoverUsage},
      {{"serve", "--ring-sync-seconds", "-1"},
       "invalid value '-1' for '--ring-sync-seconds <RING_SYNC_SECONDS>': invalid digit found in "
       "string",
       kServeUsage},
      {{"read", "--count-samples", "1", "--", "--format"},
       "unexpected argument '--format' found",
       kReadUsage},
      {{"serve", "--listen", "a", "--listen", "b"},
       "the argument '--listen <LISTEN>' cannot be used multiple times",
       kServeUsage},
      {{"serve", "-o", "a", "--output=b"},
       "the argument '--output <OUTPUT>' cannot be used multiple times",
       kServeUsage},
      {{"serve", "--listen"},
       "a value is required for '--listen <LISTEN>' but none was supplied",
       kServeUsage},
      {{"read", "--count-samples", "1", "-o"},
       "a value is required for '--output <OUTPUT>' but none was supplied",
       kReadUsage},
      // A following option is not swallowed as a value.
      {{"read", "-o", "--format", "raw"},
       "a value is required for '--output <OUTPUT>' but none was supplied",
       kReadUsage},
      {{"read"},
       "the following required arguments were not provided:\n  --count-samples <COUNT_SAMPLES>",
       kReadUsage},
      {{"read", "--format", "raw"},
       "the following required arguments were not provided:\n  --count-samples <COUNT_SAMPLES>",
       kReadUsage},
      {{"read", "--format", "WAV", "--count-samples", "1"},
       "invalid value 'WAV' for '--format <FORMAT>'\n  [possible values: wav, raw, flac]",
       kReadUsage},
      {{"read", "--count-samples", "1", "--format="},
       "invalid value '' for '--format <FORMAT>'\n  [possible values: wav, raw, flac]",
       kReadUsage},
      {{"read", "--count-samples=-5"},
       "invalid value '-5' for '--count-samples <COUNT_SAMPLES>': invalid digit found in string",
       kReadUsage},
      {{"read", "--count-samples", "-5"},
       "invalid value '-5' for '--count-samples <COUNT_SAMPLES>': invalid digit found in string",
       kReadUsage},
      {{"read", "--count-samples="},
       "invalid value '' for '--count-samples <COUNT_SAMPLES>': cannot parse integer from empty "
       "string",
       kReadUsage},
      {{"read", "--count-samples", "1", "--end-back-samples", "99999999999999999999"},
       "invalid value '99999999999999999999' for '--end-back-samples <END_BACK_SAMPLES>': number "
       "too "
       "large to fit in target type",
       kReadUsage},
      {{"serve", "--fallback-channels=70000"},
       "invalid value '70000' for '--fallback-channels <FALLBACK_CHANNELS>': 70000 is not in "
       "0..=65535",
       kServeUsage},
      {{"serve", "--fallback-sample-rate", "-1"},
       "invalid value '-1' for '--fallback-sample-rate <FALLBACK_SAMPLE_RATE>': -1 is not in "
       "0..=4294967295",
       kServeUsage},
      {{"serve", "--fallback-sample-rate=-99999999999999999999"},
       "invalid value '-99999999999999999999' for '--fallback-sample-rate <FALLBACK_SAMPLE_RATE>': "
       "number too small to fit in target type",
       kServeUsage},
      {{"serve", "--status-ms", " 5"},
       "invalid value ' 5' for '--status-ms <STATUS_MS>': invalid digit found in string",
       kServeUsage},
      {{"serve", "--ring-minutes="},
       "invalid value '' for '--ring-minutes <RING_MINUTES>': cannot parse float from empty string",
       kServeUsage},
      {{"serve", "--run-seconds", "1e"},
       "invalid value '1e' for '--run-seconds <RUN_SECONDS>': invalid float literal",
       kServeUsage},
      {{"help", "nope"}, "unrecognized subcommand 'nope'", kTopUsage},
      {{"help", "read", "serve"}, "unexpected argument 'serve' found", kTopUsage},
      {{"help", "archive", "nope"}, "unexpected argument 'nope' found", kTopUsage},
      {{"help", "archive", "list", "check"}, "unexpected argument 'check' found", kTopUsage},
  };
  // The whole of standard error is compared, so one mistake must give exactly one message,
  // followed by the usage of the subcommand reached so far.
  for (const UsageErrorCase& c : cases) {
    std::vector<std::string> args{"auralith"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    CliExit e = exit_of(parse_command_line(args, kWidth));
    // Rebuilds the command line so that a failure names its case.
    std::string joined;
    for (const std::string& w : c.words) joined += w + " ";
    EXPECT_EQ(e.status, 2) << joined;
    EXPECT_EQ(e.out, "") << joined;
    EXPECT_EQ(e.err, report(c.message, c.usage)) << joined;
  }
}

// Puts undecodable bytes in the places where the parser needs text: a subcommand, a help topic, a
// value, a number, a stray word and an option's name. In the last case the path given to -o is
// fine and the faulty word follows it.
TEST(CommandLineErrors, InvalidUtf8WhereTextIsNeeded) {
  // Neither byte occurs in valid UTF-8, in any position.
  const std::string bad = "\xff\xfe";
  const std::vector<std::vector<std::string>> cases = {
      {bad},
      {"help", bad},
      {"serve", "--listen", bad},
      {"status", "--server=" + bad},
      {"serve", "--ring-minutes", "1" + bad},
      {"read", "--count-samples", bad},
      {"serve", bad},
      {"serve", "--" + bad},
      {"serve", "-o", "x", "-" + bad},
  };
  for (const auto& words : cases) {
    std::vector<std::string> args{"auralith"};
    args.insert(args.end(), words.begin(), words.end());
    CliExit e = exit_of(parse_command_line(args, kWidth));
    EXPECT_EQ(e.status, 2);
    // Compares the beginning alone, because the usage line that follows differs between these
    // cases.
    EXPECT_TRUE(
        e.err.starts_with("error: invalid UTF-8 was detected in one or more arguments\n\nUsage: "))
        << e.err;
  }
}

// File names are bytes on the platform and need not be UTF-8, so output paths are exempt from the
// text check. The three ways of attaching the value are tried because each has to carry the bytes
// through unchanged.
TEST(CommandLineParse, PathsKeepTheirRawBytes) {
  const std::string bad = "\xff\xfe.wav";
  EXPECT_EQ(args_of<ServeArgs>(parse({"serve", "-o", bad})).output, bad);
  EXPECT_EQ(args_of<ReadArgs>(parse({"read", "--count-samples", "1", "--output=" + bad})).output,
            bad);
  // The value follows the short option directly, without a space or an equals sign.
  EXPECT_EQ(args_of<ReadArgs>(parse({"read", "--count-samples", "1", "-o" + bad})).output, bad);
}

TEST(CommandLineParse, EveryFormOfAnOptionWithItsValue) {
  // A short option accepts its value after a space, after '=' or directly attached. With
  // "-o=x.wav" the '=' is a separator and does not become part of the name.
  const std::vector<std::vector<std::string>> forms = {
      {"--output", "x.wav"}, {"--output=x.wav"}, {"-o", "x.wav"}, {"-o=x.wav"}, {"-ox.wav"},
  };
  for (const auto& form : forms) {
    std::vector<std::string> args{"auralith", "serve"};
    args.insert(args.end(), form.begin(), form.end());
    EXPECT_EQ(args_of<ServeArgs>(parse_command_line(args, kWidth)).output, "x.wav") << form[0];
  }
  // Only the first "=" separates; the rest belongs to the value.
  EXPECT_EQ(args_of<ServeArgs>(parse({"serve", "--listen==a=b"})).listen, "=a=b");
  // One '=' is removed after the short option and the second one stays in the value.
  EXPECT_EQ(args_of<ServeArgs>(parse({"serve", "-o==x"})).output, "=x");
  // An empty value written with '=' counts as given. Leaving the value out altogether, as in a
  // bare "--listen", is an error.
  EXPECT_EQ(args_of<ServeArgs>(parse({"serve", "--listen="})).listen, "");
  // "-" alone is a value, not an option.
  EXPECT_EQ(args_of<ServeArgs>(parse({"serve", "-o", "-"})).output, "-");
}

// Pins the value of options that were not given. Those without a default must stay unset, so that
// later code can tell "not given" from a value.
TEST(CommandLineParse, DefaultsFillEveryOmittedOption) {
  ServeArgs serve = args_of<ServeArgs>(parse({"serve"}));
  EXPECT_EQ(serve.listen, "127.0.0.1:7345");
  EXPECT_EQ(serve.output, "capture.wav");
  EXPECT_EQ(serve.ring_minutes, 60.0f);
  // Unset means no time limit, as the help text says; there is no special number for it.
  EXPECT_FALSE(serve.run_seconds.has_value());
  EXPECT_EQ(serve.status_ms, 125u);
  EXPECT_EQ(serve.fallback_sample_rate, 24000u);
  EXPECT_EQ(serve.fallback_channels, 1u);
  EXPECT_FALSE(serve.device.has_value());  // "default", with the silence fallback
  EXPECT_FALSE(serve.reconnect);
  EXPECT_FALSE(serve.ring_file.has_value());
  EXPECT_EQ(serve.ring_sync_seconds, 10u);

  EXPECT_EQ(args_of<StatusArgs>(parse({"status"})).server, "http://127.0.0.1:7345");

  // --count-samples has to be given here, since read is refused when nothing sets the window's
  // length.
  ReadArgs read = args_of<ReadArgs>(parse({"read", "--count-samples", "0"}));
  EXPECT_EQ(read.server, "http://127.0.0.1:7345");
  EXPECT_EQ(read.end_back_samples, 0u);
  EXPECT_EQ(read.count_samples, 0u);  // zero is refused later, by the read command
  // One expression covers the five other ways to place or size the window: if any of them held a
  // value, the check would fail.
  EXPECT_FALSE(read.seconds || read.end_back_seconds || read.from || read.to || read.start);
  EXPECT_EQ(read.format, SliceFormat::Wav);
  EXPECT_EQ(read.output, "slice.wav");

  // list-devices has no options to compare, so the test checks which alternative was chosen.
  EXPECT_TRUE(
      std::holds_alternative<ListDevicesArgs>(std::get<Cli>(parse({"list-devices"})).command));

  RecoverArgs recover = args_of<RecoverArgs>(parse({"recover", "ring.bin"}));
  EXPECT_EQ(recover.ring_file, "ring.bin");
  // Without -o the field stays unset rather than holding a name; the help describes a default that
  // contains the UTC time.
  EXPECT_FALSE(recover.output.has_value());
}

TEST(CommandLineParse, NotifyUrlsRepeatAndTheMqttOptionsNeedABroker) {
  // The two addresses use both ways of giving a value and must be collected in the order typed.
  ServeArgs serve =
      args_of<ServeArgs>(parse({"serve", "--notify-url", "http://a/x", "--notify-url=https://b/y",
                                "--mqtt", "mqtt://broker:1884", "--mqtt-topic", "home/rec",
                                "--mqtt-password-file", "pw", "--mqtt-interval", "3"}));
  EXPECT_EQ(serve.notify_urls, (std::vector<std::string>{"http://a/x", "https://b/y"}));
  EXPECT_EQ(serve.mqtt, "mqtt://broker:1884");
  EXPECT_EQ(serve.mqtt_topic, "home/rec");
  EXPECT_EQ(serve.mqtt_password_file, "pw");
  EXPECT_EQ(serve.mqtt_interval, 3u);
  ServeArgs plain = args_of<ServeArgs>(parse({"serve"}));
  EXPECT_TRUE(plain.notify_urls.empty());
  EXPECT_FALSE(plain.mqtt.has_value());
  // The interval has its default even without a broker. A value filled in this way does not count
  // as given, so it does not trigger the rule that the option needs --mqtt.
  EXPECT_EQ(plain.mqtt_interval, 10u);
  EXPECT_EQ(plain.mqtt_discovery_prefix, "homeassistant");
  EXPECT_FALSE(plain.no_mqtt_discovery);
  EXPECT_EQ(args_of<ServeArgs>(parse({"serve", "--mqtt", "m", "--mqtt-discovery-prefix", "ha"}))
                .mqtt_discovery_prefix,
            "ha");
  EXPECT_TRUE(
      args_of<ServeArgs>(parse({"serve", "--mqtt", "m", "--no-mqtt-discovery"})).no_mqtt_discovery);
  // The prefix is only of use to discovery, so turning discovery off and naming a prefix
  // contradict each other. The broker is given so that the missing --mqtt is not what gets
  // reported.
  EXPECT_EQ(exit_of(parse({"serve", "--mqtt", "m", "--no-mqtt-discovery", "--mqtt-discovery-prefix",
                           "ha"}))
                .err,
            report("the argument '--no-mqtt-discovery' cannot be used with "
                   "'--mqtt-discovery-prefix <PREFIX>'",
                   kServeUsage));

  // The value "1" is acceptable to all four options, whether they take text, a path or a number,
  // so the missing broker is the one thing left to refuse.
  for (const char* option :
       {"--mqtt-topic", "--mqtt-password-file", "--mqtt-interval", "--mqtt-discovery-prefix"}) {
    CliExit e = exit_of(parse({"serve", option, "1"}));
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.err, report("the following required arguments were not provided:\n  --mqtt <MQTT>",
                            kServeUsage))
        << option;
  }
  // Unlike --notify-url, the broker can be given once.
  EXPECT_EQ(exit_of(parse({"serve", "--mqtt", "a", "--mqtt", "b"})).err,
            report("the argument '--mqtt <MQTT>' cannot be used multiple times", kServeUsage));
}

// Durations and sizes are converted while parsing: 30d becomes 30 * 86400 = 2592000 seconds, 90m
// becomes 5400 seconds and 500M becomes 500 * 1048576 = 524288000 bytes, so M is a binary unit.
// The free-space option takes a plain decimal without a unit.
TEST(CommandLineParse, ArchiveOptionsAndTheArchiveCommand) {
  ServeArgs serve = args_of<ServeArgs>(parse(
      {"serve", "--archive", "arch", "--archive-segment-seconds", "2", "--archive-keep", "30d",
       "--archive-max-size", "500M", "--archive-min-free", "2.5", "--archive-keep-marked", "90m"}));
  EXPECT_EQ(serve.archive, "arch");
  EXPECT_EQ(serve.archive_segment_seconds, 2u);
  EXPECT_EQ(serve.archive_keep, 30u * 86400);
  EXPECT_EQ(serve.archive_max_size, 500u << 20);
  EXPECT_EQ(serve.archive_min_free, 2.5f);
  EXPECT_EQ(serve.archive_keep_marked, 90u * 60);
  ServeArgs plain = args_of<ServeArgs>(parse({"serve"}));
  // No retention rule is set by default, and neither is the archive itself. A single value among
  // them would make the check fail.
  EXPECT_FALSE(plain.archive || plain.archive_keep || plain.archive_max_size ||
               plain.archive_min_free || plain.archive_keep_marked);
  // The segment length has a default although no archive was asked for.
  EXPECT_EQ(plain.archive_segment_seconds, 600u);

  ArchiveArgs check = args_of<ArchiveArgs>(parse({"archive", "check", "arch"}));
  EXPECT_EQ(check.action, ArchiveAction::Check);
  EXPECT_EQ(check.dir, "arch");
  ArchiveArgs list =
      args_of<ArchiveArgs>(parse({"archive", "list", "arch", "--from", "2026-12-15T10:00:00Z"}));
  EXPECT_EQ(list.action, ArchiveAction::List);
  // The time is kept as the text that was typed; the parser does not turn it into a number.
  EXPECT_EQ(list.from, "2026-12-15T10:00:00Z");
  EXPECT_FALSE(list.to);
  EXPECT_EQ(args_of<ArchiveArgs>(parse({"archive", "rebuild", "arch"})).action,
            ArchiveAction::Rebuild);

  // Retention rules need an archive; a check or a rebuild takes no times;
  // the action is one of three words.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"serve", "--archive-keep", "1d"},
        {"archive", "check", "arch", "--to", "5"},
        {"archive", "rebuild", "arch", "--from", "5"},
        {"archive", "prune", "arch"},
        {"archive", "list"}}) {
    std::vector<std::string> args{"auralith"};
    args.insert(args.end(), words.begin(), words.end());
    // Checks the status alone, as several different rules are at work. The second word is enough
    // to tell the cases apart in a failure message.
    EXPECT_EQ(exit_of(parse_command_line(args, kWidth)).status, 2) << words[1];
  }
}

TEST(CommandLineParse, RingFileOptionsAndTheRecoverCommand) {
  // The first byte is not valid UTF-8, so this also shows that ring file paths are taken as raw
  // bytes, both as an option's value and as a plain word.
  const std::string raw = "\xff/ring";
  ServeArgs serve =
      args_of<ServeArgs>(parse({"serve", "--ring-file", raw, "--ring-sync-seconds=3"}));
  EXPECT_EQ(serve.ring_file, raw);
  EXPECT_EQ(serve.ring_sync_seconds, 3u);

  // The ring file is a word of its own, before or after the options, or after "--".
  for (auto words : {std::initializer_list<std::string>{"recover", raw, "-o", "out.wav"},
                     {"recover", "--output=out.wav", raw},
                     {"recover", "-o", "out.wav", "--", raw}}) {
    // The three orders must give the same record: the file before the option, after it, and after
    // "--".
    RecoverArgs recover = args_of<RecoverArgs>(parse(words));
    EXPECT_EQ(recover.ring_file, raw);
    EXPECT_EQ(recover.output, "out.wav");
  }
  // After "--" a leading dash has no special meaning, which is how a file called "-ring" can be
  // named.
  EXPECT_EQ(args_of<RecoverArgs>(parse({"recover", "--", "-ring"})).ring_file, "-ring");
}

// tail starts one way of three, or at the newest sample; two starts are a
// usage error whichever comes first.
TEST(CommandLineParse, TailTakesOneStartAFormatAndAnOutput) {
  TailArgs plain = args_of<TailArgs>(parse({"tail"}));
  EXPECT_EQ(plain.server, "http://127.0.0.1:7345");
  EXPECT_EQ(plain.format, SliceFormat::Wav);
  // With no start set, the stream begins at the newest sample. Without an output it goes to
  // standard output, so there is no default file name as read has.
  EXPECT_FALSE(plain.start || plain.seconds_ago || plain.from || plain.output);

  TailArgs by_position =
      args_of<TailArgs>(parse({"tail", "--start", "96000", "--format", "raw", "-o", "x.raw"}));
  EXPECT_EQ(by_position.start, 96000u);
  EXPECT_EQ(by_position.format, SliceFormat::Raw);
  EXPECT_EQ(by_position.output, "x.raw");
  // Seconds and times stay as typed text, while --start above was converted to a number.
  EXPECT_EQ(args_of<TailArgs>(parse({"tail", "--seconds-ago", "2.5"})).seconds_ago, "2.5");
  EXPECT_EQ(args_of<TailArgs>(parse({"tail", "--from", "2026-12-15T10:41:05Z"})).from,
            "2026-12-15T10:41:05Z");

  const char* usage = "Usage: auralith tail [OPTIONS]";
  // The conflict message names the options in the order typed: "--from 1 --start 0" reports --from
  // first, although --start comes before it in the help. The pairs cover each combination of the
  // three starts once.
  const UsageErrorCase cases[] = {
      {{"tail", "--start", "0", "--seconds-ago", "1"},
       "the argument '--start <START>' cannot be used with '--seconds-ago <SECONDS_AGO>'",
       usage},
      {{"tail", "--from", "1", "--start", "0"},
       "the argument '--from <FROM>' cannot be used with '--start <START>'",
       usage},
      {{"tail", "--seconds-ago", "1", "--from", "1"},
       "the argument '--seconds-ago <SECONDS_AGO>' cannot be used with '--from <FROM>'",
       usage},
      {{"tail", "--format", "opus"},
       "invalid value 'opus' for '--format <FORMAT>'\n  [possible values: wav, raw, flac]",
       usage},
  };
  for (const UsageErrorCase& c : cases) {
    // The argument list is built by a lambda called on the spot, which puts the program's name
    // before the case's words.
    CliExit e = exit_of(parse_command_line(
        [&] {
          std::vector<std::string> args{"auralith"};
          args.insert(args.end(), c.words.begin(), c.words.end());
          return args;
        }(),
        kWidth));
    EXPECT_EQ(e.status, 2) << c.message;
    EXPECT_EQ(e.err, report(c.message, c.usage));
  }
}

// Covers less common spellings of values: a leading plus sign, a negative number after a space, a
// fraction without its leading zero, an exponent and the special floating-point names. The parser
// accepts these as long as they fit the type; limits on their meaning are left to the command.
TEST(CommandLineParse, TypedValuesInAnyOrder) {
  ServeArgs serve = args_of<ServeArgs>(
      parse({"serve", "--fallback-channels", "+2", "--run-seconds", "-1.5", "--status-ms", "+0",
             "--fallback-sample-rate=4294967295", "--ring-minutes", ".5", "--listen", "[::1]:80"}));
  EXPECT_EQ(serve.fallback_channels, 2u);
  // The word "-1.5" begins with a dash and is still taken as the value of --run-seconds, not as an
  // option.
  EXPECT_EQ(serve.run_seconds, -1.5f);  // range checks belong to serve mode
  EXPECT_EQ(serve.status_ms, 0u);
  // 4294967295 is the largest value 32 bits can hold, so the upper end of the range is accepted.
  EXPECT_EQ(serve.fallback_sample_rate, 4294967295u);
  EXPECT_EQ(serve.ring_minutes, 0.5f);
  EXPECT_EQ(serve.listen, "[::1]:80");
  EXPECT_FALSE(serve.headless);
  EXPECT_TRUE(args_of<ServeArgs>(parse({"serve", "--ring-minutes", "1", "--headless"})).headless);
  EXPECT_EQ(args_of<ServeArgs>(parse({"serve", "--device", "plughw:CARD=Mic,DEV=0"})).device,
            "plughw:CARD=Mic,DEV=0");
  EXPECT_TRUE(args_of<ServeArgs>(parse({"serve", "--reconnect"})).reconnect);

  // Typing the default value must give the same result as leaving the option out.
  EXPECT_EQ(args_of<ServeArgs>(parse({"serve", "--ring-minutes", "60"})).ring_minutes,
            args_of<ServeArgs>(parse({"serve"})).ring_minutes);
  // 1e1 is 1 * 10, so exponents are read as such.
  EXPECT_EQ(args_of<ServeArgs>(parse({"serve", "--ring-minutes", "1e1"})).ring_minutes, 10.0f);
  EXPECT_TRUE(
      std::isinf(args_of<ServeArgs>(parse({"serve", "--ring-minutes", "inf"})).ring_minutes));
  // NaN is not equal to itself, so it has to be recognised with isnan instead of a comparison.
  EXPECT_TRUE(std::isnan(*args_of<ServeArgs>(parse({"serve", "--run-seconds=NaN"})).run_seconds));

  // Uses the largest unsigned 64-bit value to show that the full range is available, and ends with
  // a "--" that nothing follows, which is allowed.
  ReadArgs read = args_of<ReadArgs>(
      parse({"read", "--format", "raw", "--end-back-samples", "18446744073709551615",
             "--count-samples", "48000", "--server", "http://h:1/", "--"}));
  EXPECT_EQ(read.format, SliceFormat::Raw);
  EXPECT_EQ(read.end_back_samples, 18446744073709551615ull);
  EXPECT_EQ(read.count_samples, 48000u);
  EXPECT_EQ(read.server, "http://h:1/");
}

// Requested help and version texts go to standard output with status 0. The same page shown
// because nothing was asked for is an error, with status 2 and on the other stream.
TEST(CommandLineHelp, HelpAndVersionGoToStandardOutput) {
  CliExit top = exit_of(parse({"--help"}));
  EXPECT_EQ(top.status, 0);
  EXPECT_EQ(top.err, "");
  // The page is compared in full, so a new command, a changed text or a different column width
  // needs a change here too.
  EXPECT_EQ(
      top.out,
      "Rolling native-format microphone ring buffer with local CLI/API access\n"
      "\n"
      "Usage: auralith <COMMAND>\n"
      "\n"
      "Commands:\n"
      "  serve         Start the recorder service and keep a rolling 60-minute ring in memory\n"
      "  status        Query service status from the local API\n"
      "  read          Read a slice from the head backwards and write it to a file\n"
      "  tail          Stream the recording as it is captured, to standard output or a file\n"
      "  list-devices  List visible input devices on this host\n"
      "  recover       Save the audio left in a ring file by a service that crashed or was killed\n"
      "  mark          Mark a moment of the recording with a label\n"
      "  clip          Keep the last seconds of the recording, and what follows, in a clip file\n"
      "  archive       Check, list or rebuild the archive a service keeps with serve --archive\n"
      "  config        Check serve's configuration file, or show the settings serve would run "
      "with\n"
      "  help          Print this message or the help of the given subcommand(s)\n"
      "\n"
      "Options:\n"
      "  -h, --help     Print help\n"
      "  -V, --version  Print version\n");
  // Asking for help on help, or for the help command's own options, leads back to the top page.
  for (auto words :
       {std::initializer_list<std::string>{"-h"}, {"help"}, {"help", "help"}, {"help", "-h"}}) {
    EXPECT_EQ(exit_of(parse(words)).out, top.out);
  }

  // With no arguments at all the same page is an error.
  CliExit none = exit_of(parse_command_line({"auralith"}, kWidth));
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, top.out);
  // A list without even a program name must be handled as well, and the page then shows the usual
  // name auralith.
  EXPECT_EQ(exit_of(parse_command_line({}, kWidth)).err, top.out);

  // In the last form the version is printed even though a subcommand follows.
  for (auto words : {std::initializer_list<std::string>{"-V"}, {"--version"}, {"-V", "serve"}}) {
    // The program's path is changed to show that the version line keeps the fixed name, unlike the
    // usage lines, which follow the name the program was started by.
    CliExit version = exit_of(parse(words, "/opt/x/renamed"));
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "auralith 0.1.0\n");
    EXPECT_EQ(version.err, "");
  }
}

TEST(CommandLineHelp, SubcommandPagesListEveryOptionWithItsAnnotations) {
  struct Page {
    std::string command;
    const char* usage;
    // Pieces that must occur somewhere in the page, in any order. One that ends in a newline also
    // requires the text to stop there: "Number of interleaved samples to read\n" would fail if a
    // default were appended to it.
    std::vector<std::string> must_contain;
  };
  const Page pages[] = {
      {"serve",
       kServeUsage,
       {"Start the recorder service and keep a rolling 60-minute ring in memory\n",
        "      --listen <LISTEN>",
        "Address for the local HTTP API [default: 127.0.0.1:7345]",
        "  -o, --output <OUTPUT>",
        "Output WAV path written when the service exits [default: capture.wav]",
        "      --ring-minutes <RING_MINUTES>",
        "Rolling ring size in minutes [default: 60]",
        "      --run-seconds <RUN_SECONDS>",
        "Stop automatically after this many seconds. By default the service runs until Ctrl-C\n",
        "      --status-ms <STATUS_MS>",
        "TUI refresh interval in milliseconds [default: 125]",
        "      --fallback-sample-rate <FALLBACK_SAMPLE_RATE>",
        "Fallback sample rate when no microphone is available [default: 24000]",
        "      --fallback-channels <FALLBACK_CHANNELS>",
        "Fallback channel count when no microphone is available [default: 1]",
        "      --headless",
        "Run without a terminal (no dashboard, no keys)",
        "      --device <DEVICE>",
        "auralith list-devices",
        "      --reconnect",
        "keep running: record silence and reopen",
        "      --token-file <TOKEN_FILE>",
        "Required when --listen is not a loopback address\n",
        "      --response-memory-mib <RESPONSE_MEMORY_MIB>",
        "is answered 503. By default the ring's size\n",
        "  -h, --help",
        "Print help\n"}},
      {"status",
       kStatusUsage,
       {"Query service status from the local API\n", "      --server <SERVER>",
        "Base URL of the local recorder service [default: http://127.0.0.1:7345]\n",
        "      --token-file <TOKEN_FILE>",
        "File holding the service's access token (see serve --token-file)\n", "  -h, --help",
        "Print help\n"}},
      {"read",
       kReadUsage,
       {"Read a slice from the head backwards and write it to a file\n",
        "      --server <SERVER>",
        "Base URL of the local recorder service [default: http://127.0.0.1:7345]",
        "      --end-back-samples <END_BACK_SAMPLES>",
        "Number of interleaved samples between the window end and the current head [default: 0]",
        "      --count-samples <COUNT_SAMPLES>",
        "Number of interleaved samples to read\n",
        "      --seconds <SECONDS>",
        "Length of the window in seconds (a decimal, rounded to whole frames), counted back from",
        "      --end-back-seconds <END_BACK_SECONDS>",
        "Seconds between the window end and the current head, with --seconds\n",
        "      --from <FROM>",
        "Wall-clock time of the window's first sample: RFC 3339",
        "      --to <TO>",
        "Wall-clock time of the window's end, written like --from. By default",
        "      --start <START>",
        "Position of the window's first sample",
        "or --seconds is given\n",
        "      --format <FORMAT>",
        "Output format [default: wav] [possible values: wav, raw, flac]",
        "  -o, --output <OUTPUT>",
        "Output file path [default: slice.wav]",
        "      --token-file <TOKEN_FILE>",
        "File holding the service's access token",
        "  -h, --help"}},
      {"tail",
       "Usage: auralith tail [OPTIONS]",
       {"Stream the recording as it is captured, to standard output or a file\n",
        "      --server <SERVER>", "      --start <START>", "      --seconds-ago <SECONDS_AGO>",
        "      --from <FROM>", "By default the stream starts at the newest sample",
        "Output format [default: wav] [possible values: wav, raw, flac]", "  -o, --output <OUTPUT>",
        "instead of standard output", "      --token-file <TOKEN_FILE>", "  -h, --help"}},
      {"list-devices",
       kListUsage,
       {"List visible input devices on this host\n", "  -h, --help  Print help\n"}},
      {"recover",
       kRecoverUsage,
       {"Save the audio left in a ring file by a service that crashed or was killed\n",
        "\n\nArguments:\n  <RING_FILE>  Ring file written by serve --ring-file\n\nOptions:\n",
        "  -o, --output <OUTPUT>", "capture-recovered-<UTC time>.wav", "  -h, --help"}},
  };
  for (const Page& p : pages) {
    std::string page = exit_of(parse({p.command, "--help"})).out;
    // The blank lines around the usage are part of the search, so the line has to match in full
    // and stand by itself.
    EXPECT_NE(page.find("\n\n" + std::string(p.usage) + "\n\n"), std::string::npos) << page;
    for (const std::string& piece : p.must_contain) {
      EXPECT_NE(page.find(piece), std::string::npos) << p.command << " lacks: " << piece << "\n"
                                                     << page;
    }
    // The version option belongs to the top level alone, so a subcommand's page must not mention
    // it.
    EXPECT_EQ(page.find("version"), std::string::npos) << p.command;
    // The three ways to ask for a page have to give identical text: --help, -h and the help
    // command.
    EXPECT_EQ(exit_of(parse({"help", p.command})).out, page);
    EXPECT_EQ(exit_of(parse({p.command, "-h"})).out, page);
  }
  // Help wins over a missing required option, and over anything after it.
  EXPECT_EQ(exit_of(parse({"read", "-h", "--bogus"})).status, 0);

  // Read's newer options come between its original ones; those keep their
  // order, texts and annotations.
  std::string read = exit_of(parse({"read", "--help"})).out;
  // Marks the place of the last entry found. Each search starts from it, so an entry that moved
  // ahead of its predecessor is not found.
  size_t at = 0;
  for (const char* line :
       {"      --server <SERVER>\n          Base URL of the local recorder service [default: "
        "http://127.0.0.1:7345]\n",
        "      --end-back-samples <END_BACK_SAMPLES>\n          Number of interleaved samples "
        "between the window end and the current head [default: 0]\n",
        "      --count-samples <COUNT_SAMPLES>\n          Number of interleaved samples to read\n",
        "      --format <FORMAT>\n          Output format [default: wav] [possible values: wav, "
        "raw, flac]\n",
        "  -o, --output <OUTPUT>\n          Output file path [default: slice.wav]\n"}) {
    size_t found = read.find(line, at);
    // Stops at the first miss, because npos would make a useless starting point for the searches
    // that follow.
    ASSERT_NE(found, std::string::npos) << "out of order or changed: " << line << "\n" << read;
    at = found;
  }
}

// Text lines of `page` wider than `width` that could have been broken at a
// space (an option's name and value name stay whole).
std::vector<std::string> overlong_lines(const std::string& page, size_t width) {
  std::vector<std::string> found;
  size_t start = 0;
  while (start < page.size()) {
    size_t end = page.find('\n', start);
    std::string line = page.substr(start, end - start);
    start = end + 1;
    // Skips the indentation, so that its spaces do not count as places where the line could be
    // broken.
    size_t text = line.find_first_not_of(' ');
    // A line that starts with a dash is an option with its value name and has to stay whole. A
    // single word has no space to break at, so it may be too wide as well.
    bool breakable =
        text != std::string::npos && line[text] != '-' && line.find(' ', text) != std::string::npos;
    // Usage lines are exempt, as they are not checked for wrapping here.
    if (line.size() > width && breakable && !line.starts_with("Usage:")) found.push_back(line);
  }
  return found;
}

// An action after the command asks for the command's page: "help archive
// list" is "help archive".
TEST(CommandLineHelp, ACommandsActionNamesItsPage) {
  const CliExit archive = exit_of(parse({"help", "archive"}));
  ASSERT_EQ(archive.status, 0);
  // These are the archive command's three actions. None has a page of its own, so each request
  // must give exactly the text of the command's page.
  for (const char* action : {"check", "list", "rebuild"}) {
    const CliExit page = exit_of(parse({"help", "archive", action}));
    EXPECT_EQ(page.status, 0) << action;
    EXPECT_EQ(page.out, archive.out) << action;
  }
}

TEST(CommandLineHelp, LongLinesPutHelpTextsUnderTheirOptions) {
  // Read's entries do not fit 100 columns side by side.
  std::string page = exit_of(parse({"read", "--help"})).out;
  // When one entry is too wide for two columns, the page switches layout: the text goes on the
  // next line, indented by ten spaces, and a blank line separates the entries.
  EXPECT_NE(page.find("      --count-samples <COUNT_SAMPLES>\n"
                      "          Number of interleaved samples to read\n\n"),
            std::string::npos)
      << page;
  // The switch applies to the whole page, so even the short help option puts its text underneath.
  EXPECT_TRUE(page.ends_with("  -h, --help\n          Print help\n")) << page;

  // A narrow terminal wraps every text, annotations included, within its width.
  const size_t width = 40;
  for (std::vector<std::string> words : {std::vector<std::string>{"--help"},
                                         {"serve", "--help"},
                                         {"read", "--help"},
                                         {"status", "--help"}}) {
    // The words are a copy made by the loop, so the program's name can be put in front of them
    // here.
    words.insert(words.begin(), "auralith");
    std::string narrow = exit_of(parse_command_line(words, width)).out;
    // Comparing with an empty list makes a failure print the lines that are too wide.
    EXPECT_EQ(overlong_lines(narrow, width), std::vector<std::string>{}) << narrow;
  }
  std::string narrow_top = exit_of(parse_command_line({"auralith", "--help"}, width)).out;
  // Texts start at column 16: two spaces, twelve for the longest name, list-devices, and two more.
  // That leaves 24 of the 40 columns, so "Start the recorder" takes 18 and the word "service"
  // would need 26.
  EXPECT_NE(narrow_top.find("  serve         Start the recorder\n"
                            "                service and keep a\n"
                            "                rolling 60-minute ring\n"
                            "                in memory\n"),
            std::string::npos)
      << narrow_top;
  std::string narrow_read = exit_of(parse_command_line({"auralith", "read", "--help"}, width)).out;
  // Ten columns of indentation leave 30. "[possible values: wav, raw," fills 27 of them, and "
  // flac]" would bring it to 33, so it moves to the next line. Annotations wrap like any other
  // text.
  EXPECT_NE(narrow_read.find("      --format <FORMAT>\n"
                             "          Output format [default: wav]\n"
                             "          [possible values: wav, raw,\n"
                             "          flac]\n"),
            std::string::npos)
      << narrow_read;
}

// The shown name is the last part of the path the program was started by, with a trailing slash
// ignored, so "build/tools/" gives "tools". Valid UTF-8 beyond ASCII is kept. If that part is
// empty or cannot be decoded, the name auralith is used.
TEST(CommandLineHelp, UsageLinesNameTheProgramAsStarted) {
  struct Case {
    std::string argv0;
    std::string shown;
  };
  const Case cases[] = {
      {"/usr/local/bin/aur", "aur"},
      {"./auralith", "auralith"},
      {"build/tools/", "tools"},
      {"rec-\xc3\xa9", "rec-\xc3\xa9"},
      {"/opt/\xff\xfe", "auralith"},
      {"", "auralith"},
      {"/", "auralith"},
  };
  for (const Case& c : cases) {
    // An unknown option is a simple way to get a subcommand's usage line on standard error; the
    // help page below covers the same name on standard output.
    CliExit e = exit_of(parse({"serve", "--bogus"}, c.argv0));
    EXPECT_NE(e.err.find("\nUsage: " + c.shown + " serve [OPTIONS]\n"), std::string::npos)
        << c.argv0 << e.err;
    EXPECT_NE(exit_of(parse({"--help"}, c.argv0)).out.find("\nUsage: " + c.shown + " <COMMAND>\n"),
              std::string::npos);
  }
}

// The output's extension names the format unless --format does; the two
// must agree. Other names, and standard output, keep the format as given.
TEST(ReadFormat, FollowsTheOutputsExtension) {
  // The extension is compared without regard to case, so clip.Raw means raw. Just the file's own
  // name counts: the dot in "dir.flac/clip" belongs to a directory. An unknown extension such as
  // .ogg leaves the default, and .txt does not conflict with an explicit flac.
  struct Case {
    std::initializer_list<std::string> words;
    SliceFormat format;
  } cases[] = {
      {{"read", "--count-samples", "1"}, SliceFormat::Wav},
      {{"read", "--count-samples", "1", "-o", "clip.flac"}, SliceFormat::Flac},
      {{"read", "--count-samples", "1", "-o", "clip.Raw"}, SliceFormat::Raw},
      {{"read", "--count-samples", "1", "--output=dir.flac/clip"}, SliceFormat::Wav},
      {{"read", "--count-samples", "1", "-o", "clip.ogg"}, SliceFormat::Wav},
      {{"read", "--count-samples", "1", "-o", "-", "--format", "raw"}, SliceFormat::Raw},
      {{"read", "--count-samples", "1", "-o", "x.wav", "--format", "wav"}, SliceFormat::Wav},
      {{"read", "--count-samples", "1", "-o", "x.txt", "--format", "flac"}, SliceFormat::Flac},
      // Without -o the default name stays, whatever the format.
      {{"read", "--count-samples", "1", "--format", "raw"}, SliceFormat::Raw},
  };
  for (const Case& c : cases) {
    // The last word is usually what sets a case apart, so it serves as the failure message.
    EXPECT_EQ(args_of<ReadArgs>(parse(c.words)).format, c.format) << *(c.words.end() - 1);
  }
  // The name slice.wav was not typed, so it is not held against --format raw, and it is not
  // changed to match either.
  EXPECT_EQ(args_of<ReadArgs>(parse({"read", "--count-samples", "1", "--format", "raw"})).output,
            "slice.wav");

  // Here both were typed and disagree. Neither is preferred over the other: the command is
  // refused.
  CliExit refused =
      exit_of(parse({"read", "--count-samples", "1", "--format", "raw", "-o", "a.FLAC"}));
  EXPECT_EQ(refused.status, 2);
  // The path is repeated as typed, with FLAC in capitals, while the format it asks for is given by
  // its usual lowercase name.
  EXPECT_EQ(refused.err, report("the argument '--format raw' contradicts '--output a.FLAC', whose "
                                "name asks for flac: leave out --format or name a .raw file",
                                kReadUsage));
}

}  // namespace
}  // namespace auralith
