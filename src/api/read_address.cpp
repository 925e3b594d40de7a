/*
 * Turns the query of a read into one ReadQuery in two stages. The leading key present picks the
 * form, then parse_new_form refuses keys of other forms and reads the values that form needs. A
 * query with none of the new forms' keys goes whole to parse_read_request, so its failures keep
 * that parser's wording. In the new forms the format is read last, so a fault in the address is
 * reported ahead of an unsupported format. The first failure ends the parse.
 */
#include "api/read_address.h"

#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace auralith {

namespace {

enum class Form { CountBack, DurationBack, Clock, Position };

// Every addressing key, in the order failures are judged.
constexpr std::array<std::string_view, 7> kAddressKeys = {
    "end_back_samples", "count_samples", "seconds", "end_back_seconds", "from", "to", "start"};

// Position accepts both count_samples and seconds here, since either may give its length; that
// they exclude each other is checked apart, in parse_new_form.
bool allowed(Form form, std::string_view key) {
  switch (form) {
    case Form::CountBack:
      return key == "end_back_samples" || key == "count_samples";
    case Form::DurationBack:
      return key == "seconds" || key == "end_back_seconds";
    case Form::Clock:
      return key == "from" || key == "to";
    case Form::Position:
      return key == "start" || key == "count_samples" || key == "seconds";
  }
  return false;
}

// The pointer leads into `q`, so it holds only while the map is unchanged. A key given with an
// empty value is still found: null means absent, not empty.
const std::string* find(const QueryMap& q, std::string_view key) {
  auto it = q.find(std::string(key));
  return it == q.end() ? nullptr : &it->second;
}

AppError invalid(std::string_view key, AppError cause) {
  return std::move(cause).context(fmt::format("invalid {}", key));
}

Result<SliceFormat> parse_format(const QueryMap& q) {
  const std::string* f = find(q, "format");
  if (f == nullptr || *f == "wav") return SliceFormat::Wav;
  if (*f == "raw") return SliceFormat::Raw;
  if (*f == "flac") return SliceFormat::Flac;
  return fail(AppError("unsupported format: " + *f));
}

// The result of find is dereferenced unchecked, here and in time_value and count_value, so the
// caller must know that the key is present.
Result<DecimalSeconds> seconds_value(const QueryMap& q, std::string_view key) {
  auto v = parse_decimal_seconds(*find(q, key));
  if (!v) return fail(invalid(key, std::move(v).error()));
  return *v;
}

Result<UnixNanos> time_value(const QueryMap& q, std::string_view key) {
  auto v = parse_time_point(*find(q, key));
  if (!v) return fail(invalid(key, std::move(v).error()));
  return *v;
}

Result<uint64_t> count_value(const QueryMap& q, std::string_view key) {
  auto v = parse_count(*find(q, key));
  if (!v) return fail(invalid(key, std::move(v).error()));
  return *v;
}

Result<ReadAddress> parse_new_form(const QueryMap& q, Form form, std::string_view leading) {
  // This has to be tested apart from the loop below, because allowed() takes each of the two keys
  // for Position and would let the pair through.
  if (form == Form::Position && find(q, "count_samples") && find(q, "seconds")) {
    return fail(AppError("count_samples cannot be combined with seconds"));
  }
  // The first foreign key in table order is the one named. With from=1&seconds=5 the form is Clock
  // and the leading key "from", so the answer is "seconds cannot be combined with from".
  for (std::string_view key : kAddressKeys) {
    if (find(q, key) && !allowed(form, key)) {
      return fail(AppError(fmt::format("{} cannot be combined with {}", key, leading)));
    }
  }
  switch (form) {
    case Form::DurationBack: {
      DurationBack d;
      // Reached when end_back_seconds came alone: it is enough to choose this form, but not to
      // give a length.
      if (!find(q, "seconds")) return fail(AppError("missing seconds"));
      auto length = seconds_value(q, "seconds");
      if (!length) return fail(std::move(length).error());
      d.length = *length;
      if (find(q, "end_back_seconds")) {
        auto back = seconds_value(q, "end_back_seconds");
        if (!back) return fail(std::move(back).error());
        d.end_back = *back;
      }
      return ReadAddress(d);
    }
    case Form::Clock: {
      ClockSpan c;
      // A lone `to` also chooses this form, so `from` may still be absent.
      if (!find(q, "from")) return fail(AppError("missing from"));
      auto from = time_value(q, "from");
      if (!from) return fail(std::move(from).error());
      c.from = *from;
      if (find(q, "to")) {
        auto to = time_value(q, "to");
        if (!to) return fail(std::move(to).error());
        // Equal times pass; only a `to` strictly before `from` is refused.
        if (*to < c.from) return fail(AppError("from is later than to"));
        c.to = *to;
      }
      return ReadAddress(c);
    }
    case Form::Position: {
      FromPosition p;
      // The length is read ahead of the start, as in kAddressKeys, so when both values are bad the
      // failure names the length. With neither length key, p.length keeps its default.
      if (find(q, "count_samples")) {
        auto count = count_value(q, "count_samples");
        if (!count) return fail(std::move(count).error());
        p.length = *count;
      } else if (find(q, "seconds")) {
        auto length = seconds_value(q, "seconds");
        if (!length) return fail(std::move(length).error());
        p.length = *length;
      }
      // Present without a test, because only a `start` key leads to this form.
      auto start = count_value(q, "start");
      if (!start) return fail(std::move(start).error());
      p.start = *start;
      return ReadAddress(p);
    }
    // parse_read_query answers this form itself before calling here; the case keeps the switch
    // complete.
    case Form::CountBack:
      break;
  }
  return fail(AppError("missing count_samples"));
}

}  // namespace

Result<ReadQuery> parse_read_query(const QueryMap& q) {
  Form form = Form::CountBack;
  std::string_view leading;
  // The order of these tests matters. `seconds` belongs to two forms, so `start` must be looked
  // for first: start=0&seconds=5 is a Position of five seconds, while seconds=5 alone counts back
  // from the newest sample.
  if (find(q, "start")) {
    form = Form::Position;
    leading = "start";
  } else if (find(q, "from") || find(q, "to")) {
    form = Form::Clock;
    leading = find(q, "from") ? "from" : "to";
  } else if (find(q, "seconds") || find(q, "end_back_seconds")) {
    form = Form::DurationBack;
    leading = find(q, "seconds") ? "seconds" : "end_back_seconds";
  }
  if (form == Form::CountBack) {
    auto legacy = parse_read_request(q);
    if (!legacy) return fail(std::move(legacy).error());
    return ReadQuery{CountBack{legacy->end_back_samples, legacy->count_samples}, legacy->format};
  }
  auto address = parse_new_form(q, form, leading);
  if (!address) return fail(std::move(address).error());
  auto format = parse_format(q);
  if (!format) return fail(std::move(format).error());
  return ReadQuery{std::move(address).value(), *format};
}

}  // namespace auralith
