/*
 * Converts between text and nanoseconds since the epoch. Parsing picks one of two grammars by the
 * characters present, and both end in overflow-checked scaling to nanoseconds. Formatting goes the
 * other way: it floors to the wanted unit, splits off days and turns them into a calendar date.
 * The two day-count functions are inverses and must be changed together.
 */
#include "core/wall_time.h"

#include <time.h>

#include <fmt/format.h>

namespace auralith {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at the very end.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted first to get a floor; yoe then
  // stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // (153 * mp + 2) / 5 is the number of days before month mp, with March as 0: April gives 155 / 5
  // = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the days in 400 years, and 719468 the days from 0000-03-01 to the epoch. For
  // 1970-01-01, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before dividing by 365. Day 0 has doe 135080, so (135080 -
  // 92 + 3 - 0) / 365 = 369, which with era 4 is the March-based year 1969; January then adds one
  // to make 1970.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` indexes the table and must be 1 to 12; parse_rfc3339 tests the month before it calls this.
unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at `pos`.
bool fixed_digits(std::string_view s, size_t& pos, size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!is_digit(s[pos + i])) return false;
    out = out * 10 + static_cast<unsigned>(s[pos + i] - '0');
  }
  pos += n;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// A fraction after the '.', as nanoseconds; at least one digit.
bool fraction_nanos(std::string_view s, size_t& pos, int64_t& nanos) {
  const size_t start = pos;
  nanos = 0;
  int64_t scale = kNanosPerSecond;
  while (pos < s.size() && is_digit(s[pos])) {
    // Once scale reaches 1, after nine digits, further digits are consumed but add nothing. "25"
    // gives 200,000,000 + 50,000,000.
    if (scale > 1) {
      scale /= 10;
      nanos += (s[pos] - '0') * scale;
    }
    ++pos;
  }
  return pos > start;
}

AppError bad_time() { return AppError("not an RFC 3339 time or Unix seconds"); }
AppError out_of_range() { return AppError("time out of range"); }

Result<UnixNanos> parse_unix_seconds(std::string_view s) {
  size_t pos = 0;
  int64_t seconds = 0;
  while (pos < s.size() && is_digit(s[pos])) {
    if (__builtin_mul_overflow(seconds, 10, &seconds) ||
        __builtin_add_overflow(seconds, s[pos] - '0', &seconds)) {
      return fail(out_of_range());
    }
    ++pos;
  }
  // Empty text and text starting with a dot both end here, so ".5" is rejected; "5." fails below
  // for want of a fraction digit.
  if (pos == 0) return fail(bad_time());
  int64_t nanos = 0;
  if (pos < s.size()) {
    if (!expect(s, pos, '.') || !fraction_nanos(s, pos, nanos) || pos != s.size()) {
      return fail(bad_time());
    }
  }
  int64_t t;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &t) ||
      __builtin_add_overflow(t, nanos, &t)) {
    return fail(out_of_range());
  }
  return t;
}

Result<UnixNanos> parse_rfc3339(std::string_view s) {
  size_t pos = 0;
  unsigned year, month, day, hour, minute, second;
  if (!fixed_digits(s, pos, 4, year) || !expect(s, pos, '-') || !fixed_digits(s, pos, 2, month) ||
      !expect(s, pos, '-') || !fixed_digits(s, pos, 2, day)) {
    return fail(bad_time());
  }
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't')) return fail(bad_time());
  ++pos;
  if (!fixed_digits(s, pos, 2, hour) || !expect(s, pos, ':') || !fixed_digits(s, pos, 2, minute) ||
      !expect(s, pos, ':') || !fixed_digits(s, pos, 2, second)) {
    return fail(bad_time());
  }
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    if (!fraction_nanos(s, pos, nanos)) return fail(bad_time());
  }
  int64_t offset_minutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-' || s[pos] == ' ')) {
    // The space counts as a plus sign, so only '-' makes the offset negative.
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    unsigned oh, om;
    if (!fixed_digits(s, pos, 2, oh) || !expect(s, pos, ':') || !fixed_digits(s, pos, 2, om) ||
        oh > 23 || om > 59) {
      return fail(bad_time());
    }
    offset_minutes = sign * static_cast<int64_t>(oh * 60 + om);
  } else {
    return fail(bad_time());
  }
  if (pos != s.size()) return fail(bad_time());
  // A leap second (:60) is accepted and lands on the next second, the way
  // POSIX time folds it.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return fail(bad_time());
  }
  // Local time is ahead of UTC by a positive offset, so it is subtracted: 10:41+01:00 becomes
  // 09:41 UTC.
  const int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                          second - offset_minutes * 60;
  int64_t t;
  // Four-digit years reach far beyond what int64 nanoseconds hold, so a valid date such as
  // 9999-01-01 fails here as out of range.
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &t) ||
      __builtin_add_overflow(t, nanos, &t)) {
    return fail(out_of_range());
  }
  return t;
}

}  // namespace

UnixNanos realtime_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

Result<UnixNanos> parse_time_point(std::string_view text) {
  // Digits and dots alone mean Unix seconds, so "2026" is 2026 seconds after the epoch, not a
  // year. Empty text also goes this way and fails there.
  if (text.find_first_not_of("0123456789.") == std::string_view::npos) {
    return parse_unix_seconds(text);
  }
  return parse_rfc3339(text);
}

std::string format_rfc3339_micros(UnixNanos t) {
  int64_t micros = t / 1000;
  // Each unit is floored in turn, since C++ division truncates towards zero. For t = -1, micros
  // becomes -1, then frac 999999 with seconds -1, then rest 86399 with days -1:
  // 1969-12-31T23:59:59.999999Z.
  if (t % 1000 < 0) --micros;  // floor, also before 1970
  int64_t seconds = micros / 1'000'000;
  int64_t frac = micros % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    --seconds;
  }
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const Civil c = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", c.year, c.month, c.day,
                     rest / 3600, rest / 60 % 60, rest % 60, frac);
}

std::string format_http_date(UnixNanos t) {
  // Starts at the epoch's weekday, as the index is the day number modulo 7 made non-negative: day
  // -1 gives 6, "Wed".
  static constexpr std::string_view kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t seconds = t / kNanosPerSecond;
  if (t % kNanosPerSecond < 0) --seconds;
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const Civil c = civil_from_days(days);
  // 1970-01-01 was a Thursday.
  const int64_t weekday = ((days % 7) + 7) % 7;
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday], c.day,
                     kMonths[c.month - 1], c.year, rest / 3600, rest / 60 % 60, rest % 60);
}

}  // namespace auralith
