// Writes the status document by hand: the field order and the number format
// are part of the format, so no general JSON serializer is involved.

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

#include "core/text.h"
#include "status/status_payload.h"

namespace auralith {

namespace {

// Shortest round-trip digits of a finite value in scientific form, rebuilt in
// the document's notation. Plain notation is used for decimal exponents in
// [min_exp, max_exp) and for zero; anything else gets "d.ddde[+-]x".
template <class F>
std::string format_number(F v, int min_exp, int max_exp) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return "null";  // cannot happen with a 64-byte buffer
  std::string_view text(buf, static_cast<size_t>(end - buf));

  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const size_t e_pos = text.find('e');
  std::string digits;
  for (char ch : text.substr(0, e_pos)) {
    if (ch != '.') digits.push_back(ch);
  }
  const int exponent = std::atoi(std::string(text.substr(e_pos + 1)).c_str());

  const bool zero = digits == "0";
  if (zero || (exponent >= min_exp && exponent < max_exp)) {
    if (zero) {
      out += "0.0";
    } else if (exponent >= 0) {
      const size_t int_digits = static_cast<size_t>(exponent) + 1;
      if (digits.size() <= int_digits) {
        out += digits;
        out.append(int_digits - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_digits);
        out.push_back('.');
        out += digits.substr(int_digits);
      }
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }

  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  out += std::to_string(std::abs(exponent));
  return out;
}

void append_json_string(std::string& out, std::string_view raw) {
  // JSON text must be UTF-8; a label made from odd device bytes is shown the
  // way other raw bytes are, with replacement characters.
  const std::string s = is_valid_utf8(raw) ? std::string(raw) : lossy_utf8(raw);
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char ch : s) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (ch < 0x20) {
          out += "\\u00";
          out.push_back(hex[ch >> 4]);
          out.push_back(hex[ch & 0xf]);
        } else {
          out.push_back(static_cast<char>(ch));
        }
    }
  }
  out.push_back('"');
}

class ObjectWriter {
 public:
  ObjectWriter() { out_.push_back('{'); }

  ObjectWriter& field(std::string_view key, std::string_view value) {
    key_(key);
    append_json_string(out_, value);
    return *this;
  }
  ObjectWriter& field(std::string_view key, uint64_t value) {
    key_(key);
    out_ += std::to_string(value);
    return *this;
  }
  ObjectWriter& raw_field(std::string_view key, const std::string& number) {
    key_(key);
    out_ += number;
    return *this;
  }

  std::string finish() && {
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  void key_(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    append_json_string(out_, key);
    out_.push_back(':');
  }
  std::string out_;
  bool first_ = true;
};

}  // namespace

std::string format_json_double(double v) { return format_number(v, -5, 16); }
std::string format_json_float(float v) { return format_number(v, -6, 13); }

Result<std::string> write_status_json(const StatusPayload& p) {
  ObjectWriter w;
  w.field("source", p.source)
      .field("sample_rate", uint64_t{p.sample_rate})
      .field("channels", uint64_t{p.channels})
      .field("sample_format", p.sample_format)
      .field("head", p.head)
      .field("len", p.len)
      .field("capacity", p.capacity)
      .field("total_written", p.total_written)
      .field("wraps", p.wraps)
      .raw_field("peak_level", format_json_float(p.peak_level))
      .raw_field("buffered_seconds", format_json_double(p.buffered_seconds))
      .raw_field("capacity_seconds", format_json_double(p.capacity_seconds))
      .field("ring_bytes", p.ring_bytes);
  return std::move(w).finish();
}

}  // namespace auralith
