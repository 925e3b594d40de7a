#include "client/base_url.h"

#include <fmt/format.h>

namespace auralith {

std::string trim_base_url(std::string_view base) {
  size_t end = base.find_last_not_of('/');
  return std::string(base.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

std::string status_url(std::string_view server) {
  return fmt::format("{}/status", trim_base_url(server));
}

std::string read_url(const ReadArgs& args) {
  return fmt::format("{}/read?end_back_samples={}&count_samples={}&format={}",
                     trim_base_url(args.server), args.end_back_samples, args.count_samples,
                     slice_format_word(args.format));
}

}  // namespace auralith
