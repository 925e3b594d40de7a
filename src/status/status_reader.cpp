// Reads the status document with Boost.JSON's SAX parser, so fields are
// checked as they stream past and nothing but the payload is built.

#include <array>
#include <bitset>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>

#include "status/status_payload.h"

namespace auralith {

namespace {

// Sizes the field table, the seen bits and the array form. If it were larger than the list below,
// the spare entries would have empty keys and count as missing fields.
constexpr size_t kFieldCount = 13;

// Decides which JSON values a field accepts, its integer limit and the wording of its errors.
enum class Kind { Text, U16, U32, U64, F32, F64 };

struct FieldInfo {
  std::string_view key;
  Kind kind;
};

// The position in this table is the field's number everywhere below: its place in the array form,
// its bit in `seen` and the literal indexes 0 to 12 in the store functions. Reordering entries
// means changing those literals too.
constexpr std::array<FieldInfo, kFieldCount> kFields = {{
    {"source", Kind::Text},
    {"sample_rate", Kind::U32},
    {"channels", Kind::U16},
    {"sample_format", Kind::Text},
    {"head", Kind::U64},
    {"len", Kind::U64},
    {"capacity", Kind::U64},
    {"total_written", Kind::U64},
    {"wraps", Kind::U64},
    {"peak_level", Kind::F32},
    {"buffered_seconds", Kind::F64},
    {"capacity_seconds", Kind::F64},
    {"ring_bytes", Kind::U64},
}};

std::string_view expected_of(Kind k) {
  switch (k) {
    case Kind::Text:
      return "a string";
    case Kind::U16:
      return "an unsigned 16-bit integer";
    case Kind::U32:
      return "an unsigned 32-bit integer";
    case Kind::U64:
      return "an unsigned 64-bit integer";
    case Kind::F32:
      return "a 32-bit float";
    case Kind::F64:
      return "a 64-bit float";
  }
  // Reached only for a value outside the enumerators.
  return "a value";
}

// An exact, case-sensitive match. No match is not an error: the empty result makes the handler
// skip that key's value.
std::optional<size_t> field_index(std::string_view key) {
  for (size_t i = 0; i < kFieldCount; ++i) {
    if (kFields[i].key == key) return i;
  }
  return std::nullopt;
}

using boost::json::error_code;
using boost::json::string_view;

// Any handler failure carries its own message; this code only stops the parser.
void stop(error_code& ec) { ec = std::make_error_code(std::errc::invalid_argument); }

// Receives the parser's events and fills `payload`. A key or an array position selects `current`,
// the value event checks the type and range against kFields, mark_seen records the field, and
// closing the top-level container checks that none is missing. Nothing resets the state as a
// whole, so one handler serves one document.
struct StatusHandler {
  // The parser requires these four limits; the largest size_t means none of them refuses a
  // document in practice.
  static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();

  // Tells begin_value how to find the field: by the last key in an object, by counting in an
  // array.
  enum class Top { None, Object, Array };

  StatusPayload payload;
  std::bitset<kFieldCount> seen;
  std::string message;  // set when the handler stops the parse
  Top top = Top::None;
  int depth = 0;       // nesting depth, 1 inside the top-level container
  int skip_depth = 0;  // > 0 while skipping the value of an unknown key
  bool skipping = false;
  std::optional<size_t> current;  // field of the value about to arrive
  // Position of the next array value, and so also the number of values begun so far.
  size_t array_index = 0;
  // The parser may deliver a key, string or number in several parts. These buffers join them and
  // must be empty again before the next token starts.
  std::string key_buf;
  std::string str_buf;
  std::string num_buf;

  // Always returns false, so a handler can return the call directly. The message is kept here
  // because the error code set by stop is the same for every failure.
  bool fail_with(std::string msg, error_code& ec) {
    message = std::move(msg);
    stop(ec);
    return false;
  }

  // Prepares for a value at the current depth. Returns false when the value
  // must be ignored (unknown key); sets `current` to the field otherwise.
  bool begin_value(error_code& ec, bool& ok) {
    ok = true;
    if (depth == 0) return false;  // the top-level container itself
    if (depth > 1) return false;   // inside a skipped nested value
    if (top == Top::Array) {
      // A 14th value finds array_index at 13 and is reported as "invalid length 14, expected an
      // array of 13 values".
      if (array_index >= kFieldCount) {
        ok = fail_with(fmt::format("invalid length {}, expected an array of {} values",
                                   array_index + 1, kFieldCount),
                       ec);
        return false;
      }
      current = array_index++;
      return true;
    }
    // In an object on_key has already chosen the field; an unknown key left it empty.
    return current.has_value();
  }

  // Reads `current`, so it may be called only after begin_value returned true. The same holds for
  // out_of_range and the store functions.
  bool wrong_type(std::string_view what, error_code& ec) {
    return fail_with(fmt::format("invalid type: {}, expected {} for field `{}`", what,
                                 expected_of(kFields[*current].kind), kFields[*current].key),
                     ec);
  }

  bool out_of_range(std::string_view text, error_code& ec) {
    return fail_with(fmt::format("invalid value: {} is out of range for field `{}`, expected {}",
                                 text, kFields[*current].key, expected_of(kFields[*current].kind)),
                     ec);
  }

  // Array positions only count up, so repeats can occur only in the object form. Callers run this
  // after their type and range checks, so a repeated field with a bad value is reported for the
  // value.
  bool mark_seen(error_code& ec) {
    if (top == Top::Object) {
      if (seen.test(*current)) {
        return fail_with(fmt::format("duplicate field `{}`", kFields[*current].key), ec);
      }
    }
    seen.set(*current);
    return true;
  }

  // Picks the limit from the field's kind, checks it, marks the field and only then stores the
  // number. Float fields accept integers too and are passed on to store_double.
  bool store_unsigned(uint64_t u, std::string_view text, error_code& ec) {
    const size_t i = *current;
    uint64_t limit = std::numeric_limits<uint64_t>::max();
    switch (kFields[i].kind) {
      case Kind::Text:
        return wrong_type(fmt::format("integer `{}`", text), ec);
      case Kind::F32:
        return store_double(static_cast<double>(u), text, ec);
      case Kind::F64:
        return store_double(static_cast<double>(u), text, ec);
      case Kind::U16:
        limit = std::numeric_limits<uint16_t>::max();
        break;
      case Kind::U32:
        limit = std::numeric_limits<uint32_t>::max();
        break;
      case Kind::U64:
        break;
    }
    // Must come before the narrowing casts: 65537 for `channels` would otherwise be stored as 1.
    if (u > limit) return out_of_range(text, ec);
    if (!mark_seen(ec)) return false;
    // The cases are kFields indexes of the integer fields; text and float kinds have already
    // returned above.
    switch (i) {
      case 1:
        payload.sample_rate = static_cast<uint32_t>(u);
        break;
      case 2:
        payload.channels = static_cast<uint16_t>(u);
        break;
      case 4:
        payload.head = u;
        break;
      case 5:
        payload.len = u;
        break;
      case 6:
        payload.capacity = u;
        break;
      case 7:
        payload.total_written = u;
        break;
      case 8:
        payload.wraps = u;
        break;
      case 12:
        payload.ring_bytes = u;
        break;
      default:
        break;
    }
    return true;
  }

  // Boost's own conversion is not always correctly rounded, so floating-point
  // fields are converted from the number text itself; `d` only tells a huge
  // value from a tiny one when the text is out of range.
  template <class F>
  bool convert_text(std::string_view text, double d, F& out, error_code& ec) {
    // F selects the from_chars overload, so a float is rounded once, straight from the decimal
    // text, and not a second time by way of double.
    F value{};
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value too small for F becomes zero with its sign kept: 1e-50 in `peak_level` gives 0,
    // -1e-50 gives -0. With 1e50 the test on `d` fails and the value is refused below.
    if (err == std::errc::result_out_of_range && std::fabs(d) < 1.0) {
      value = std::signbit(d) ? -F(0) : F(0);
    } else if (err != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
      return out_of_range(text, ec);
    }
    if (!mark_seen(ec)) return false;
    out = value;
    return true;
  }

  // Takes numbers from on_double as well as integers meant for float fields. `d` is passed along
  // only as a size hint; the stored value comes from `text`.
  bool store_double(double d, std::string_view text, error_code& ec) {
    const size_t i = *current;
    switch (kFields[i].kind) {
      case Kind::Text:
        return wrong_type(fmt::format("number `{}`", text), ec);
      case Kind::U16:
      case Kind::U32:
      case Kind::U64:
        // Digits alone: an integer too large even for 64 bits.
        if (text.find_first_of(".eE") == std::string_view::npos) return out_of_range(text, ec);
        // Whole values in this notation are refused too: 48000.0 or 48e3 is a floating point
        // number to `sample_rate`.
        return wrong_type(fmt::format("floating point `{}`", text), ec);
      case Kind::F32:
        return convert_text(text, d, payload.peak_level, ec);
      case Kind::F64:
        // Only indexes 10 and 11 have this kind, so anything but 10 is `capacity_seconds`.
        return convert_text(text, d, i == 10 ? payload.buffered_seconds : payload.capacity_seconds,
                            ec);
    }
    return true;
  }

  // For a document that is a bare value such as 5. No field is selected then, so wrong_type cannot
  // be used.
  bool scalar_outside(std::string_view what, error_code& ec) {
    return fail_with(fmt::format("invalid type: {}, expected a status object", what), ec);
  }

  // ---- SAX events ----
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool open_container(bool is_object, error_code& ec) {
    if (depth == 0) {
      top = is_object ? Top::Object : Top::Array;
      depth = 1;
      return true;
    }
    bool ok = true;
    // No field takes a container, so one that arrives for a known field or an array position is an
    // error. Only the value of an unknown key gets past this, and everything inside it is ignored
    // because depth is then above 1.
    if (begin_value(ec, ok)) {
      return wrong_type(is_object ? "map" : "sequence", ec);
    }
    if (!ok) return false;
    ++depth;
    current.reset();
    return true;
  }

  bool close_container(error_code& ec) {
    --depth;
    // Still inside the top-level container: a skipped nested value has just ended.
    if (depth > 0) return true;
    // Tested before the missing fields, so a short array is reported by its length, such as 9 of
    // 13, and not by the first absent name.
    if (top == Top::Array && array_index < kFieldCount) {
      return fail_with(fmt::format("invalid length {}, expected an array of {} values", array_index,
                                   kFieldCount),
                       ec);
    }
    // Names the first missing field in table order, whatever the order of the keys in the
    // document.
    for (size_t i = 0; i < kFieldCount; ++i) {
      if (!seen.test(i)) return fail_with(fmt::format("missing field `{}`", kFields[i].key), ec);
    }
    return true;
  }

  bool on_array_begin(error_code& ec) { return open_container(false, ec); }
  bool on_array_end(size_t, error_code& ec) { return close_container(ec); }
  bool on_object_begin(error_code& ec) { return open_container(true, ec); }
  bool on_object_end(size_t, error_code& ec) { return close_container(ec); }

  bool on_key_part(string_view s, size_t, error_code&) {
    if (depth == 1) key_buf.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, size_t, error_code&) {
    // Keys inside a skipped value must not select a field: a nested `head` would otherwise be
    // taken for the real one.
    if (depth != 1) return true;
    key_buf.append(s.data(), s.size());
    current = field_index(key_buf);
    key_buf.clear();
    return true;
  }

  bool on_string_part(string_view s, size_t, error_code&) {
    if (depth == 1) str_buf.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, size_t, error_code& ec) {
    if (depth == 0) return scalar_outside("string", ec);
    bool ok = true;
    if (!begin_value(ec, ok)) {
      // Parts of an unknown key's string were gathered at depth 1; left here, they would be put in
      // front of the next string.
      str_buf.clear();
      return ok;
    }
    str_buf.append(s.data(), s.size());
    std::string value = std::move(str_buf);
    // A moved-from string has no guaranteed content, so it is emptied explicitly.
    str_buf.clear();
    const size_t i = *current;
    if (kFields[i].kind != Kind::Text) {
      return wrong_type(fmt::format("string \"{}\"", value), ec);
    }
    if (!mark_seen(ec)) return false;
    (i == 0 ? payload.source : payload.sample_format) = std::move(value);
    current.reset();
    return true;
  }

  // Gathers at every depth, unlike the string parts. That works because each number handler calls
  // take_number before it can return, which empties the buffer even for skipped numbers.
  bool on_number_part(string_view s, error_code&) {
    num_buf.append(s.data(), s.size());
    return true;
  }
  // The complete text of the number just parsed.
  std::string take_number(string_view s) {
    num_buf.append(s.data(), s.size());
    std::string text = std::move(num_buf);
    num_buf.clear();
    return text;
  }

  bool on_int64(int64_t v, string_view s, error_code& ec) {
    const std::string text = take_number(s);
    if (depth == 0) return scalar_outside("integer", ec);
    bool ok = true;
    if (!begin_value(ec, ok)) return ok;
    // Float fields accept negative numbers. For integer fields the type is right but the range is
    // not, so -1 for `channels` is reported as out of range.
    if (v < 0) {
      const Kind k = kFields[*current].kind;
      if (k == Kind::F32 || k == Kind::F64) return store_double(static_cast<double>(v), text, ec);
      if (k == Kind::Text) return wrong_type(fmt::format("integer `{}`", text), ec);
      return out_of_range(text, ec);
    }
    const bool r = store_unsigned(static_cast<uint64_t>(v), text, ec);
    current.reset();
    return r;
  }
  // The parser uses this event for integers above the signed 64-bit maximum; smaller ones arrive
  // at on_int64.
  bool on_uint64(uint64_t v, string_view s, error_code& ec) {
    const std::string text = take_number(s);
    if (depth == 0) return scalar_outside("integer", ec);
    bool ok = true;
    if (!begin_value(ec, ok)) return ok;
    const bool r = store_unsigned(v, text, ec);
    current.reset();
    return r;
  }
  // Integers too large for 64 bits also arrive here, which is why store_double looks at the text
  // for a point or exponent.
  bool on_double(double v, string_view s, error_code& ec) {
    const std::string text = take_number(s);
    if (depth == 0) return scalar_outside("floating point", ec);
    bool ok = true;
    if (!begin_value(ec, ok)) return ok;
    const bool r = store_double(v, text, ec);
    current.reset();
    return r;
  }
  // No field is a boolean, so this passes only inside a skipped value or as one.
  bool on_bool(bool b, error_code& ec) {
    if (depth == 0) return scalar_outside("boolean", ec);
    bool ok = true;
    if (!begin_value(ec, ok)) return ok;
    return wrong_type(fmt::format("boolean `{}`", b), ec);
  }
  // The writer puts null for a number that is not finite (an infinite peak,
  // a zero sample rate): it reads back as not-a-number rather than refusing
  // the service's own document.
  bool on_null(error_code& ec) {
    if (depth == 0) return scalar_outside("null", ec);
    bool ok = true;
    if (!begin_value(ec, ok)) return ok;
    const size_t i = *current;
    switch (kFields[i].kind) {
      case Kind::F32:
        // A null counts as given: the field is not missing afterwards, and a second occurrence is
        // a duplicate.
        if (!mark_seen(ec)) return false;
        // NaN differs from itself, so a payload read from a null does not compare equal even to
        // its own copy.
        payload.peak_level = std::numeric_limits<float>::quiet_NaN();
        break;
      case Kind::F64:
        if (!mark_seen(ec)) return false;
        (i == 10 ? payload.buffered_seconds : payload.capacity_seconds) =
            std::numeric_limits<double>::quiet_NaN();
        break;
      default:
        return wrong_type("null", ec);
    }
    current.reset();
    return true;
  }
  // The parser type needs both comment handlers, although the default options used below do not
  // allow comments.
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

// 1-based line and column of a byte offset; columns count bytes.
std::pair<size_t, size_t> position_of(std::string_view text, size_t offset) {
  size_t line = 1;
  size_t column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

}  // namespace

// Parses the whole text in one call, then turns a failure into a message with its position.
// Nothing of a partly filled payload is returned on failure.
Result<StatusPayload> read_status_json(std::string_view json) {
  boost::json::basic_parser<StatusHandler> parser{boost::json::parse_options{}};
  error_code ec;
  // The first argument says that no more input follows, so an empty or cut-off document is an
  // error and not a pause. The result is the number of bytes read, which locates the failure.
  const size_t consumed = parser.write_some(false, json.data(), json.size(), ec);
  if (ec) {
    std::string message = parser.handler().message;
    // An empty handler message means the parser itself found bad syntax, so its own text is used.
    if (message.empty()) message = ec.message();
    const auto [line, column] = position_of(json, consumed);
    return fail(AppError(fmt::format("{} at line {} column {}", message, line, column)));
  }
  // The parser stops after one complete value; only whitespace may follow it.
  const size_t rest = json.find_first_not_of(" \t\n\r", consumed);
  if (rest != std::string_view::npos) {
    const auto [line, column] = position_of(json, rest);
    return fail(AppError(fmt::format("trailing characters at line {} column {}", line, column)));
  }
  // The handler belongs to the local parser, so the payload is moved out before both are
  // destroyed.
  return std::move(parser.handler().payload);
}

}  // namespace auralith
