#pragma once
// write_all: hands every byte to a file descriptor. write(2) may take only
// part of a buffer or be interrupted by a signal before taking any; both are
// retried here so that callers see one outcome for the whole buffer. The
// failure is the errno value, so each caller words its own message.

#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.h"

namespace auralith {

Result<void, int> write_all(int fd, std::span<const uint8_t> bytes);
Result<void, int> write_all(int fd, std::string_view bytes);

}  // namespace auralith
