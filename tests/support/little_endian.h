#pragma once
// Little-endian fields read back from a byte image, for tests that check
// the headers the program writes.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace auralith::testing {

template <class T>
T le_at(const std::vector<uint8_t>& b, size_t off) {
  T v = 0;
  for (size_t i = sizeof(T); i-- > 0;) v = static_cast<T>(v << 8 | b[off + i]);
  return v;
}

inline uint16_t u16_at(const std::vector<uint8_t>& b, size_t off) {
  return le_at<uint16_t>(b, off);
}
inline uint32_t u32_at(const std::vector<uint8_t>& b, size_t off) {
  return le_at<uint32_t>(b, off);
}
inline uint64_t u64_at(const std::vector<uint8_t>& b, size_t off) {
  return le_at<uint64_t>(b, off);
}

}  // namespace auralith::testing
