/*
 * Gets blocks from the heap, from anonymous mappings or from a file, and gives each back the way
 * it came. `mapped_` records which way that is, so it has to travel with the pointer and size on
 * every move.
 */
#include "core/byte_buffer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace auralith {

namespace {
// Below this a plain heap block is cheaper than a mapping of its own.
constexpr size_t kMapThreshold = 1 << 20;
}  // namespace

ByteBuffer::ByteBuffer(size_t size) : size_(size) {
  if (size == 0) return;
  if (size >= kMapThreshold) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      size_ = 0;
      throw std::bad_alloc();
    }
    // Huge pages cut the page-fault cost of the first write roughly by 500.
    ::madvise(p, size, MADV_HUGEPAGE);
    data_ = static_cast<uint8_t*>(p);
    mapped_ = true;
  } else {
    // calloc rather than malloc, so small blocks start zeroed just as anonymous pages do.
    data_ = static_cast<uint8_t*>(std::calloc(size, 1));
    if (data_ == nullptr) {
      size_ = 0;
      throw std::bad_alloc();
    }
  }
}

Result<ByteBuffer, int> ByteBuffer::map_file(int fd, uint64_t offset, size_t size, bool writable) {
  ByteBuffer buffer;
  // mmap rejects a length of zero, so an empty request gives an empty buffer with a null pointer.
  if (size == 0) return buffer;
  const int prot = PROT_READ | (writable ? PROT_WRITE : 0);
  void* p = ::mmap(nullptr, size, prot, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (p == MAP_FAILED) return fail(errno);
  // The mapping stays valid after `fd` is closed; the buffer does not own the descriptor.
  buffer.data_ = static_cast<uint8_t*>(p);
  buffer.size_ = size;
  buffer.mapped_ = true;
  return buffer;
}

ByteBuffer::~ByteBuffer() { release(); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(other.data_), size_(other.size_), mapped_(other.mapped_) {
  // Leaves the source empty, so its destructor frees nothing.
  other.data_ = nullptr;
  other.size_ = 0;
  other.mapped_ = false;
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    // The old block goes first, while `mapped_` and `size_` still describe it.
    release();
    data_ = other.data_;
    size_ = other.size_;
    mapped_ = other.mapped_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.mapped_ = false;
  }
  return *this;
}

void ByteBuffer::release() {
  if (data_ == nullptr) return;
  if (mapped_) {
    ::munmap(data_, size_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
}

}  // namespace auralith
