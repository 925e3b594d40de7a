// Fuzzes application/x-www-form-urlencoded parsing: never fails, always
// yields UTF-8, and survives an encode/parse round trip unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"
#include "url/form_urlencoded.h"

namespace {

// Parses the input into name and value pairs, writes them back through encode, and parses that
// text again; a failed check aborts, which the fuzzer records as a crash.
void check(bool condition) {
  if (!condition) std::abort();
}

std::string encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // Where char is signed, a byte from 0x80 up would be negative and index outside kHex.
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Separators in the data are escaped too: '&' (0x26) becomes "%26", so it cannot split a
      // pair.
      out += {'%', kHex[c >> 4], kHex[c & 0xF]};
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto pairs = auralith::parse_form_urlencoded(input);
  // One more than the '&' count: "a=1&b=2" has one '&' and two pieces.
  size_t pieces = 1;
  for (char c : input) pieces += c == '&';
  check(pairs.size() <= pieces);
  std::string reencoded;
  for (const auto& [name, value] : pairs) {
    check(auralith::is_valid_utf8(name) && auralith::is_valid_utf8(value));
    // Even an empty pair adds "=", so only the first pair finds this empty.
    if (!reencoded.empty()) reencoded += '&';
    reencoded += encode(name) + "=" + encode(value);
  }
  check(auralith::parse_form_urlencoded(reencoded) == pairs);
  return 0;
}
