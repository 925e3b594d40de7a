#include "url/url_idna.h"

#include <cstdlib>
#include <vector>

#include <idn2.h>

// Where libidn2 cannot be bent to UTS #46 as the URL standard uses it: a
// non-ASCII label whose A-label would pass 63 characters fails (libidn2's
// fixed label buffer); labels holding a deviation code point also get the
// IDNA2008 DISALLOWED test. Bidi rules are judged per label, since labels go
// to libidn2 one at a time, so an ASCII label beside a right-to-left one is
// not held to them.

namespace auralith {

namespace {

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Splits at '.' and at the three other code points UTS #46 maps to it
// (U+3002, U+FF0E, U+FF61), so that each label reaches libidn2 on its own:
// libidn2 would otherwise apply DNS length limits the URL standard turns off.
std::vector<std::string_view> split_labels(std::string_view domain) {
  std::vector<std::string_view> labels;
  size_t start = 0;
  size_t i = 0;
  while (i < domain.size()) {
    size_t separator_length = 0;
    if (domain[i] == '.') {
      separator_length = 1;
    } else if (domain.substr(i, 3) == "\xE3\x80\x82" || domain.substr(i, 3) == "\xEF\xBC\x8E" ||
               domain.substr(i, 3) == "\xEF\xBD\xA1") {
      separator_length = 3;
    }
    if (separator_length == 0) {
      ++i;
      continue;
    }
    labels.push_back(domain.substr(start, i - start));
    i += separator_length;
    start = i;
  }
  labels.push_back(domain.substr(start));
  return labels;
}

// The four code points that non-transitional processing keeps and
// transitional processing maps away: U+00DF, U+03C2, U+200C, U+200D.
bool has_deviation(std::string_view label) {
  return label.find("\xC3\x9F") != std::string_view::npos ||
         label.find("\xCF\x82") != std::string_view::npos ||
         label.find("\xE2\x80\x8C") != std::string_view::npos ||
         label.find("\xE2\x80\x8D") != std::string_view::npos;
}

// libidn2 in non-transitional mode adds the IDNA2008 DISALLOWED test on top of
// UTS #46 (refusing symbols such as U+2603 that UTS #46 accepts); its
// transitional mode does not, and differs only on the deviation code points.
// So labels without them go through transitional mode.
int to_ascii(const std::string& label, std::string& out) {
  int flags = has_deviation(label) ? IDN2_NONTRANSITIONAL : IDN2_TRANSITIONAL;
  char* ascii = nullptr;
  int rc = idn2_to_ascii_8z(label.c_str(), &ascii, flags);
  if (rc == IDN2_OK) out = ascii;
  std::free(ascii);
  return rc;
}

// libidn2 always applies the hyphen checks the URL standard turns off (no
// hyphen at either end, none in both the third and fourth position). Punycode
// copies ASCII characters to the front in order and encodes the others by
// position alone, so each '-' can stand in as a letter the label does not
// otherwise contain, and be put back afterwards.
Result<std::string> to_ascii_without_hyphen_checks(const std::string& label) {
  // "xn--" followed by non-ASCII text can never be a Punycode label.
  if (ascii_lower(label.substr(0, 4)) == "xn--")
    return fail(AppError("invalid international domain name"));
  size_t hyphens = 0;
  for (char c : label) hyphens += c == '-';
  for (char placeholder = 'z'; placeholder >= 'a'; --placeholder) {
    if (label.find(placeholder) != std::string::npos) continue;
    std::string substituted = label;
    for (char& c : substituted) {
      if (c == '-') c = placeholder;
    }
    std::string ascii;
    if (to_ascii(substituted, ascii) != IDN2_OK) break;
    // Only the ASCII part, before the last '-', holds copied characters.
    size_t delimiter = ascii.rfind('-');
    if (ascii.compare(0, 4, "xn--") != 0 || delimiter == std::string::npos || delimiter < 4) break;
    size_t found = 0;
    for (size_t i = 4; i < delimiter; ++i) found += ascii[i] == placeholder;
    // Mapping made the placeholder out of another character: try the next one.
    if (found != hyphens) continue;
    for (size_t i = 4; i < delimiter; ++i) {
      if (ascii[i] == placeholder) ascii[i] = '-';
    }
    return ascii;
  }
  return fail(AppError("invalid international domain name"));
}

Result<std::string> to_ascii_label(const std::string& label) {
  std::string ascii;
  int rc = to_ascii(label, ascii);
  if (rc == IDN2_OK) return ascii_lower(ascii);
  if (rc == IDN2_HYPHEN_STARTEND || rc == IDN2_2HYPHEN)
    return to_ascii_without_hyphen_checks(label);
  return fail(AppError("invalid international domain name"));
}

// An A-label is valid when it decodes to non-ASCII text that encodes back to
// the same label; this rejects labels whose decoded form would itself be
// mapped, such as circled digits.
bool is_valid_a_label(const std::string& label) {
  char* unicode = nullptr;
  int rc = idn2_to_unicode_8z8z(label.c_str(), &unicode, 0);
  std::string decoded = rc == IDN2_OK ? unicode : "";
  std::free(unicode);
  if (rc != IDN2_OK || is_ascii(decoded)) return false;
  auto encoded = to_ascii_label(decoded);
  return encoded && *encoded == label;
}

Result<std::string> label_to_ascii(std::string_view label) {
  if (is_ascii(label)) {
    std::string lower = ascii_lower(label);
    if (lower.starts_with("xn--") && !is_valid_a_label(lower)) {
      return fail(AppError("invalid international domain name"));
    }
    return lower;
  }
  if (label.find('\0') != std::string_view::npos)
    return fail(AppError("invalid international domain name"));
  return to_ascii_label(std::string(label));
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain) {
  // An all-ASCII domain takes the URL standard's fast path: it is only
  // lower-cased, "xn--" labels included. Forbidden characters are the
  // caller's check.
  if (is_ascii(domain)) {
    if (domain.empty()) return fail(AppError("invalid international domain name"));
    return ascii_lower(domain);
  }
  std::string out;
  bool first = true;
  for (std::string_view label : split_labels(domain)) {
    auto ascii = label_to_ascii(label);
    if (!ascii) return std::move(ascii).error();
    if (!first) out += '.';
    out += *ascii;
    first = false;
  }
  if (out.empty()) return fail(AppError("invalid international domain name"));
  return out;
}

}  // namespace auralith
