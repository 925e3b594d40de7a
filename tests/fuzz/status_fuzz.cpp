// Feeds arbitrary text to the status document reader. Whatever it accepts
// must survive a write and a second read unchanged. The check compares the
// written texts: a null duration reads back as not-a-number, which never
// equals itself, so comparing the values would fault a sound round trip.

#include <cstdlib>
#include <string_view>

#include "status/status_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace auralith;
  auto first = read_status_json({reinterpret_cast<const char*>(data), size});
  if (!first) return 0;
  auto text = write_status_json(*first);
  if (!text) std::abort();
  auto second = read_status_json(*text);
  if (!second) std::abort();
  auto again = write_status_json(*second);
  if (!again || *again != *text) std::abort();
  return 0;
}
