#pragma once
// CRC-32C (Castagnoli, the checksum of iSCSI, ext4 and SCTP): what a file's
// own bookkeeping carries so that a reader can tell a damaged field from a
// sound one. Any single-bit error and any burst of up to 32 bits changes it.

#include <cstddef>
#include <cstdint>
#include <span>

namespace auralith {

// The checksum of `bytes`, continued from `crc` (the checksum of what came
// before; 0 to start). crc32c(b, crc32c(a)) is the checksum of a then b.
uint32_t crc32c(std::span<const uint8_t> bytes, uint32_t crc = 0);

}  // namespace auralith
