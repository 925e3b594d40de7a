#pragma once
// ByteBuffer: an owned, fixed-size block of bytes for large payloads (the
// ring's samples, response bodies, WAV images). Big blocks come straight from
// the kernel as zero pages, so asking for one costs nothing until it is
// written; this is the one owner of such anonymous mappings.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/result.h"

namespace auralith {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  // Zero-filled block of `size` bytes. Throws std::bad_alloc when memory
  // cannot be had, so that a server can refuse the one request that asked.
  explicit ByteBuffer(size_t size);
  // `size` bytes of the open file `fd` from `offset` (a multiple of the page
  // size), mapped shared: what is stored there is the file's page cache, which
  // outlives the process. Fails with mmap's errno.
  static Result<ByteBuffer, int> map_file(int fd, uint64_t offset, size_t size, bool writable);
  ~ByteBuffer();
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // A mapping of its own, page-aligned (small blocks come from the heap).
  bool mapped() const { return mapped_; }
  std::span<uint8_t> span() { return {data_, size_}; }
  std::span<const uint8_t> span() const { return {data_, size_}; }

 private:
  void release();
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
};

}  // namespace auralith
