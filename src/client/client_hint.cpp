/*
 * Adds advice to a failed request according to the stage it reached. Before an answer, the hint
 * concerns the address or whether the service runs; after an error status, it concerns the token
 * or quotes the service's own reason. Later stages get no hint, which an empty string stands for.
 */
#include "client/client_hint.h"

#include <fmt/format.h>

#include "client/base_url.h"
#include "core/text.h"

namespace auralith {

namespace {

constexpr size_t kReasonColumns = 200;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The first `columns` code points of valid UTF-8 `text`.
std::string_view first_columns(std::string_view text, size_t columns, bool& cut) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes belong to the code point before them, so only lead bytes are counted.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The cut falls at the start of code point number columns + 1; a text of exactly `columns`
    // code points comes back whole and leaves `cut` alone.
    if (seen++ == columns) {
      cut = true;
      return text.substr(0, i);
    }
  }
  return text;
}

}  // namespace

std::string reason_line(std::string_view body) {
  // Without a newline find returns npos, and substr then keeps the whole body.
  body = body.substr(0, body.find('\n'));
  while (!body.empty() && is_space(body.front())) body.remove_prefix(1);
  while (!body.empty() && is_space(body.back())) body.remove_suffix(1);
  // Ill-formed bytes become U+FFFD first, so that the cut below falls
  // between characters.
  const std::string text = lossy_utf8(body);
  bool cut = false;
  // The limit counts characters before escaping, so escapes cannot be cut in half.
  std::string line = escape_control_characters(first_columns(text, kReasonColumns, cut));
  if (cut) line += "…";
  return line;
}

std::string client_hint(const HttpFailure& failure, std::string_view server, bool sent_token) {
  const std::string shown = escape_control_characters(lossy_utf8(trim_base_url(server)));
  switch (failure.stage) {
    case HttpStage::Request:
      if (server.find("://") == std::string_view::npos) {
        return fmt::format("hint: write it as http://HOST:PORT (--server http://{})", shown);
      }
      if (failure.refused) return fmt::format("hint: is `auralith serve` running at {}?", shown);
      return {};
    case HttpStage::Status: {
      if (failure.status == 401) {
        if (sent_token) {
          return "hint: the service refused the token: --token-file must name the file the "
                 "service reads its token from";
        }
        return "hint: this service needs a token: --token-file FILE";
      }
      std::string reason = reason_line(failure.reason);
      if (reason.empty()) return {};
      return "hint: the service says: " + reason;
    }
    case HttpStage::Answer:
    case HttpStage::Body:
    case HttpStage::Sink:
      return {};
  }
  return {};
}

void add_client_hint(HttpFailure& failure, std::string_view server, bool sent_token) {
  std::string hint = client_hint(failure, server, sent_token);
  // An empty hint is not set, which leaves the error as it was.
  if (!hint.empty()) failure.error.set_hint(std::move(hint));
}

}  // namespace auralith
