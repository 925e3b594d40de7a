/*
 * Keeps marks in a vector sorted by position and then id, and vets label text. add() assigns the
 * id and leaves the ordered insert to restore(). That order lets forget_before() cut off a prefix
 * and within() stop early. Calls that leave the list unchanged also leave the version alone.
 */
#include "timeline/mark_store.h"

#include <algorithm>

#include <fmt/format.h>

namespace auralith {

namespace {

bool before(const Mark& a, uint64_t position, uint64_t id) {
  return a.position < position || (a.position == position && a.id < id);
}

}  // namespace

std::optional<Mark> MarkStore::add(uint64_t position, std::optional<UnixNanos> time,
                                   std::string label) {
  if (marks_.size() >= kMaxMarks) return std::nullopt;
  Mark mark{next_id_++, position, time, std::move(label)};
  restore(mark);
  return mark;
}

void MarkStore::restore(Mark mark) {
  // Restoring id 7 while next_id_ is 3 makes the next id 8; for a mark from add() this changes
  // nothing.
  next_id_ = std::max(next_id_, mark.id + 1);
  auto at = std::find_if(marks_.begin(), marks_.end(),
                         [&](const Mark& m) { return !before(m, mark.position, mark.id); });
  marks_.insert(at, std::move(mark));
  ++version_;
}

bool MarkStore::remove(uint64_t id) {
  auto at = std::find_if(marks_.begin(), marks_.end(), [&](const Mark& m) { return m.id == id; });
  if (at == marks_.end()) return false;
  marks_.erase(at);
  ++version_;
  return true;
}

void MarkStore::forget_before(uint64_t oldest) {
  auto keep = std::find_if(marks_.begin(), marks_.end(),
                           [&](const Mark& m) { return m.position >= oldest; });
  // Nothing is old enough to drop, so copies matched by version stay current.
  if (keep == marks_.begin()) return;
  marks_.erase(marks_.begin(), keep);
  ++version_;
}

std::vector<Mark> MarkStore::within(uint64_t start, uint64_t end) const {
  std::vector<Mark> out;
  for (const Mark& m : marks_) {
    if (m.position >= end) break;
    if (m.position >= start) out.push_back(m);
  }
  return out;
}

std::optional<std::string> check_mark_label(std::string_view label) {
  if (label.size() > kMaxMarkLabelBytes) {
    return fmt::format("label is {} bytes long; at most {} are kept", label.size(),
                       kMaxMarkLabelBytes);
  }
  for (size_t i = 0; i < label.size();) {
    const auto c = static_cast<unsigned char>(label[i]);
    // The lead byte's top bits give the sequence length; 0 means a stray continuation byte or 0xF8
    // and above.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > label.size()) return std::string("label is not valid UTF-8");
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for n of 2, 3 or 4.
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(label[i + k]);
      if ((cc & 0xC0) != 0x80) return std::string("label is not valid UTF-8");
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point that needs n bytes, indexed by n: C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return std::string("label is not valid UTF-8");
    }
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
      return std::string("label holds control characters");
    }
    i += n;
  }
  return std::nullopt;
}

}  // namespace auralith
