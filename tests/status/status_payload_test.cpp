/*
 * Pins down the status document from both sides: ring counters and run facts are built into a
 * payload, the payload is written as JSON, and JSON is read back into a payload. One example
 * payload and its exact text serve as the common reference; the reader tests edit that text to
 * make odd or broken documents. The expected strings fix the number formats, the escaping and the
 * wording of errors, so a change in any of these shows up here.
 */
#include "status/status_payload.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace auralith {
namespace {

// The document for `c` in a run with these facts; the sample format follows
// its label.
StatusPayload payload_of(const RingCounters& c, std::string source, uint32_t sample_rate,
                         uint16_t channels, std::string label, uint64_t ring_bytes) {
  // Any label other than "f32" and "u16" counts as I16. The format is worked out first because the
  // label is moved away below.
  const SampleFormat format = label == "f32"   ? SampleFormat::F32
                              : label == "u16" ? SampleFormat::U16
                                               : SampleFormat::I16;
  return build_status_payload(c, RunFacts{.source_label = std::move(source),
                                          .source_detail = "",
                                          .format = {sample_rate, channels, format},
                                          .format_label = std::move(label),
                                          .ring_bytes = ring_bytes,
                                          .output = "",
                                          .listen = ""});
}

// The round numbers make the derived values easy to check: at 48000 samples a second and one
// channel, 480000 samples are 10 seconds and 172800000 are 3600. Two bytes a sample give the
// 345600000 ring bytes.
StatusPayload example_payload() {
  RingCounters c{172800000, 480000, 480000, 480000, 0.0f};
  return payload_of(c, "silence-fallback", 48000, 1, "i16", 345600000);
}

// The document is one line without spaces, with its keys in the writer's order. The reader tests
// search it for pieces such as "wraps":0, with the comma, so a change in its spelling must be
// carried into them.
const char* const kExample =
    R"({"source":"silence-fallback","sample_rate":48000,"channels":1,"sample_format":"i16",)"
    R"("head":480000,"len":480000,"capacity":172800000,"total_written":480000,"wraps":0,)"
    R"("peak_level":0.0,"buffered_seconds":10.0,"capacity_seconds":3600.0,"ring_bytes":345600000})";

TEST(StatusWriter, ExampleDocumentByteForByte) {
  auto json = write_status_json(example_payload());
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, kExample);
}

TEST(StatusBuild, DerivedValues) {
  // 3 samples of 2 channels: one whole frame; the partial one does not count.
  auto p = payload_of({10, 3, 3, 3, 0.5f}, "mic:x", 44100, 2, "f32", 40);
  // The capacity of 10 samples is 5 frames, hence 5 / 44100 = 0.000113... seconds in the document
  // below. Both values are compared exactly, so the division has to be done in double.
  EXPECT_EQ(p.buffered_seconds, 1.0 / 44100.0);
  EXPECT_EQ(
      *write_status_json(p),
      R"({"source":"mic:x","sample_rate":44100,"channels":2,"sample_format":"f32",)"
      R"("head":3,"len":3,"capacity":10,"total_written":3,"wraps":0,"peak_level":0.5,)"
      R"("buffered_seconds":0.000022675736961451248,"capacity_seconds":0.00011337868480725624,)"
      R"("ring_bytes":40})");

  // 345600000 samples over 2 channels are 172800000 frames, and at 48000 a second that is 3600
  // seconds.
  EXPECT_EQ(payload_of({345600000, 0, 0, 0, 0}, "", 48000, 2, "f32", 0).capacity_seconds, 3600.0);
  // Wraps are the whole times the ring was filled: 7 samples written into a capacity of 5 give 1.
  EXPECT_EQ(payload_of({5, 2, 5, 7, 0}, "", 1, 1, "f32", 0).wraps, 1u);
  EXPECT_EQ(payload_of({5, 0, 0, 0, 0}, "", 1, 1, "f32", 0).wraps, 0u);
  // A ring without capacity reports 0 wraps although 9 samples were written, instead of dividing
  // by zero.
  EXPECT_EQ(payload_of({0, 0, 0, 9, 0}, "", 1, 1, "f32", 0).wraps, 0u);

  // With no channels there are no frames to count, so both durations are 0.0, unlike a sample rate
  // of 0, which yields values that are not finite.
  auto no_channels = payload_of({100, 0, 50, 50, 0}, "", 48000, 0, "f32", 0);
  EXPECT_EQ(no_channels.buffered_seconds, 0.0);
  EXPECT_EQ(no_channels.capacity_seconds, 0.0);

  // A sample rate of 0 divides to infinity or NaN: written as null.
  auto no_rate = payload_of({100, 0, 50, 50, 0}, "", 0, 1, "f32", 0);
  auto json = *write_status_json(no_rate);
  EXPECT_NE(json.find(R"("buffered_seconds":null,"capacity_seconds":null)"), std::string::npos)
      << json;
}

// The cases sit on both sides of the switch in notation: 1e-5 is still written out and 9.99e-6
// takes an exponent, while 9999999999999998 is written out and 1e16 is not. Whole numbers keep a
// ".0", positive exponents carry a plus sign, and negative zero keeps its sign.
TEST(StatusWriter, DoubleFormat) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {3600.0, "3600.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {9.99e-6, "9.99e-6"},
      {2.5e-7, "2.5e-7"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.25e17, "1.25e+17"},
      {-3e-300, "-3e-300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_json_double(c.value), c.text) << c.value;
}

// Floats change notation at other points than doubles: 1e-6 is still written out and 9e-7 is not,
// and at the top 1e12 is written out while 1e13 takes an exponent.
TEST(StatusWriter, FloatFormatUsesTheFloatsOwnShortestDigits) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},  // not 0.10000000149011612
      {0.0f, "0.0"},
      {1.0f, "1.0"},
      {1.0000305f, "1.0000305"},
      {1e-6f, "0.000001"},
      {9e-7f, "9e-7"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {3.4028235e38f, "3.4028235e+38"},
      {std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_json_float(c.value), c.text) << c.value;
}

TEST(StatusWriter, StringEscaping) {
  auto p = example_payload();
  p.source = "mic:\"Q\\\b\f\n\r\t\x01\x1f\x7f Ñandú";
  auto json = *write_status_json(p);
  // The expected text is split in two because a raw string would hold \x7f as four characters,
  // where the single byte is meant.
  EXPECT_NE(json.find(R"("source":"mic:\"Q\\\b\f\n\r\t\u0001\u001f)"
                      "\x7f Ñandú\""),
            std::string::npos)
      << json;
  auto back = read_status_json(json);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->source, p.source);

  // Invalid UTF-8 from a device name still gives a valid JSON document.
  p.source = "mic:\xff";
  // The byte 0xFF never occurs in UTF-8. It comes back as U+FFFD, the bytes EF BF BD, so such a
  // name does not survive the round trip unchanged.
  auto lossy = read_status_json(*write_status_json(p));
  ASSERT_TRUE(lossy.ok()) << lossy.error().message();
  EXPECT_EQ(lossy->source, "mic:\xEF\xBF\xBD");
}

TEST(StatusReader, RoundTripsWrittenDocuments) {
  // The total needs more than 32 bits, and 0.1f has to return as the very same float. The capacity
  // is then overwritten with 1e-300 to send an exponent through the reader as well.
  auto p =
      payload_of({1000, 17, 999, 123456789012345ULL, 0.1f}, "mic:default", 44100, 2, "u16", 2000);
  p.capacity_seconds = 1e-300;
  auto back = read_status_json(*write_status_json(p));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, p);
  EXPECT_EQ(*read_status_json(kExample), example_payload());
}

// The "head":2 nested in the unknown key must be skipped with it; taken for the document's own
// head, it would clash with the real one further on.
TEST(StatusReader, AcceptsOtherShapes) {
  // Keys in any order, whitespace, unknown keys of any kind, integer floats.
  auto reordered = read_status_json(
      "\n { \"ring_bytes\":345600000,\"extra\":{\"a\":[1,{\"head\":2}],\"b\":null},"
      "\"capacity_seconds\":3600,\"buffered_seconds\":10,\"peak_level\":0,\"wraps\":0,"
      "\"total_written\":480000,\"capacity\":172800000,\"len\":480000,\"head\":480000,"
      "\"sample_format\":\"i16\",\"channels\":1,\"sample_rate\":48000,"
      "\"source\":\"silence-fallback\",\"more\":[true,false,\"x\",-1.5e9]}\t\n");
  ASSERT_TRUE(reordered.ok()) << reordered.error().message();
  EXPECT_EQ(*reordered, example_payload());

  // A bare array is accepted too, with its 13 values in the order in which the writer puts the
  // fields.
  auto array = read_status_json(
      R"(["silence-fallback",48000,1,"i16",480000,480000,172800000,480000,0,0.0,10.0,3600.0,345600000])");
  ASSERT_TRUE(array.ok()) << array.error().message();
  EXPECT_EQ(*array, example_payload());
}

TEST(StatusReader, NumbersAreCorrectlyRounded) {
  // The second peak_level case lies just above the midpoint between 1 and the next float. Rounded
  // to a double first, it would land on the midpoint and then fall to 1.0, so the text must be
  // turned into a float directly. Values too small for their type, such as 1e-400, read as 0 and
  // are not errors.
  struct Case {
    const char* field;
    const char* text;
    double expected;  // for peak_level, the float converted to double
  } cases[] = {
      // Long mantissas: the nearest double, not an approximation of it.
      {"capacity_seconds", "71111111111111111111111111111111111111111111111111",
       7.1111111111111111111111111111111111111111111111111e49},
      {"buffered_seconds", "0.30000000000000000000000000001", 0.3},
      {"buffered_seconds", "1e-400", 0.0},
      {"buffered_seconds", "-12", -12.0},
      // A 32-bit field takes the float nearest to the text.
      {"peak_level", "0.10000000149011612", static_cast<double>(0.1f)},
      {"peak_level", "1.00000005960464477539062501", static_cast<double>(1.0000001f)},
      {"peak_level", "1e-50", 0.0},
      {"peak_level", "3", 3.0},
  };
  for (const auto& c : cases) {
    std::string doc = kExample;
    const std::string key = std::string("\"") + c.field + "\":";
    const size_t start = doc.find(key) + key.size();
    // Swaps only the value: it runs from behind the colon to the next comma or closing brace, so
    // "buffered_seconds":10.0 can become "buffered_seconds":-12.
    doc.replace(start, doc.find_first_of(",}", start) - start, c.text);
    auto r = read_status_json(doc);
    ASSERT_TRUE(r.ok()) << doc << ": " << r.error().message();
    const double got = std::string_view(c.field) == "peak_level"         ? r->peak_level
                       : std::string_view(c.field) == "buffered_seconds" ? r->buffered_seconds
                                                                         : r->capacity_seconds;
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

// A piece that is not found fails the test, so a change to the example cannot leave a case quietly
// checking the intact document.
std::string replace_once(std::string doc, const std::string& from, const std::string& to) {
  auto pos = doc.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  return doc.replace(pos, from.size(), to);
}

TEST(StatusReader, Failures) {
  const std::string ex = kExample;
  // An empty prefix matches any message, so those cases ask only for a refusal with a position.
  // The numeric cases step just past a limit: 4294967296 is 2^32, 18446744073709551616 is 2^64,
  // and 1e39 is beyond the largest float. Where "wraps" is replaced by a second "head", the
  // duplicate is reported rather than the missing field.
  struct Case {
    std::string doc;
    std::string message_prefix;
  } cases[] = {
      {replace_once(ex, "\"wraps\":0,", ""), "missing field `wraps` at line 1 column "},
      {replace_once(ex, "\"wraps\":0,", "\"head\":1,"), "duplicate field `head` at line 1 column "},
      // The first missing field in field order is named.
      {"{\"ring_bytes\":1}", "missing field `source` at line 1 column "},
      {"{}", "missing field `source` at line 1 column "},
      {replace_once(ex, "\"channels\":1", "\"channels\":70000"), "invalid value: 70000 is out"},
      {replace_once(ex, "\"channels\":1", "\"channels\":2.0"),
       "invalid type: floating point `2.0`"},
      {replace_once(ex, "\"channels\":1", "\"channels\":-1"), "invalid value: -1 is out"},
      {replace_once(ex, "\"channels\":1", "\"channels\":\"1\""), "invalid type: string \"1\""},
      {replace_once(ex, "\"sample_rate\":48000", "\"sample_rate\":4294967296"), "invalid value"},
      {replace_once(ex, "\"head\":480000", "\"head\":18446744073709551616"),
       "invalid value: 18446744073709551616 is out"},
      {replace_once(ex, "\"head\":480000", "\"head\":1e3"), "invalid type: floating point"},
      {replace_once(ex, "\"head\":480000", "\"head\":null"), "invalid type: null"},
      {replace_once(ex, "\"source\":\"silence-fallback\"", "\"source\":null"),
       "invalid type: null"},
      {replace_once(ex, "\"peak_level\":0.0", "\"peak_level\":1e39"), "invalid value: 1e39"},
      {replace_once(ex, "\"buffered_seconds\":10.0", "\"buffered_seconds\":-1e400"),
       "invalid value: -1e400"},
      {replace_once(ex, "\"source\":\"silence-fallback\"", "\"source\":7"),
       "invalid type: integer"},
      {replace_once(ex, "\"source\":\"silence-fallback\"", "\"source\":[]"),
       "invalid type: sequence"},
      {replace_once(ex, "\"source\":\"silence-fallback\"", "\"source\":{}"), "invalid type: map"},
      {replace_once(ex, "\"len\":480000", "\"len\":true"), "invalid type: boolean"},
      {ex + "x", ""},
      {ex + "{}", ""},
      {ex.substr(0, ex.size() - 1), ""},
      {"", ""},
      {"null", "invalid type: null, expected a status object"},
      {"42", "invalid type: integer, expected a status object"},
      {R"(["a",1])", "invalid length 2, expected an array of 13 values"},
      {R"(["silence-fallback",48000,1,"i16",1,1,1,1,0,0.0,10.0,3600.0,1,2])",
       "invalid length 14, expected an array of 13 values"},
  };
  for (const auto& c : cases) {
    auto r = read_status_json(c.doc);
    ASSERT_FALSE(r.ok()) << c.doc;
    const std::string& m = r.error().message();
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(m.rfind(c.message_prefix, 0), 0u) << m;
    EXPECT_NE(m.find(" at line 1 column "), std::string::npos) << m;
  }
}

// The writer puts null for numbers that are not finite; its own documents
// read back, with not-a-number in their place.
TEST(StatusReader, NullWrittenForNonFiniteNumbersReadsBackAsNotANumber) {
  auto p = example_payload();
  p.peak_level = std::numeric_limits<float>::infinity();
  p.buffered_seconds = std::numeric_limits<double>::infinity();
  p.capacity_seconds = std::numeric_limits<double>::quiet_NaN();
  auto json = *write_status_json(p);
  EXPECT_NE(json.find(R"("peak_level":null,"buffered_seconds":null,"capacity_seconds":null)"),
            std::string::npos)
      << json;
  auto r = read_status_json(json);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Not-a-number is unequal even to itself, so the payloads cannot be compared as a whole. The
  // infinities return as not-a-number too, since null does not tell them apart.
  EXPECT_TRUE(std::isnan(r->peak_level));
  EXPECT_TRUE(std::isnan(r->buffered_seconds));
  EXPECT_TRUE(std::isnan(r->capacity_seconds));
  EXPECT_EQ(r->head, p.head);
}

TEST(StatusReader, PositionCountsLines) {
  auto r = read_status_json("{\n  \"head\": 1,\n  \"head\": 2\n}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("duplicate field `head` at line 3 column ", 0), 0u)
      << r.error().message();
  auto syntax = read_status_json("{\n\n  ]");
  ASSERT_FALSE(syntax.ok());
  EXPECT_NE(syntax.error().message().find(" at line 3 column 3"), std::string::npos)
      << syntax.error().message();
}

}  // namespace
}  // namespace auralith
