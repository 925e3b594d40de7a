#pragma once
// BodySource: a response body handed out in pieces, so a server can send a
// large body without holding all of it in memory. The pieces come on demand,
// one at a time; a source may fail half-way (its data went away), and the
// server then cuts the response short rather than send anything wrong.

#include <cstdint>
#include <optional>
#include <span>

#include "core/result.h"

namespace auralith {

class BodySource {
 public:
  virtual ~BodySource() = default;
  // The whole body's length, fixed from the start; nothing for a body that
  // is encoded as it goes and learns its length only at its end (the server
  // then frames it by chunks).
  virtual std::optional<uint64_t> size() const = 0;
  // The next piece, valid until the next call; empty once everything was
  // handed out.
  virtual Result<std::span<const uint8_t>> next() = 0;
  // A body that does not end (a live stream): for it an empty piece means
  // that nothing new is there yet, and the server asks again a moment later.
  // Such a body has no size.
  virtual bool endless() const { return false; }
};

}  // namespace auralith
