/*
 * Checks how the client turns a typed server address into request URLs: trailing slashes are cut
 * first, then the path and query are appended, so a base with or without slashes gives the same
 * URL. Comparing whole strings also pins the order of the query parameters.
 */
#include "client/base_url.h"

#include <gtest/gtest.h>

namespace auralith {
namespace {

// Slashes inside the path stay, and a trailing space shields the slash before it. A base of
// nothing but slashes becomes empty.
TEST(BaseUrl, TrimRemovesEveryTrailingSlashAndNothingElse) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"http://127.0.0.1:7345", "http://127.0.0.1:7345"},
      {"http://127.0.0.1:7345/", "http://127.0.0.1:7345"},
      {"http://127.0.0.1:7345///", "http://127.0.0.1:7345"},
      {"http://127.0.0.1:7345/api/", "http://127.0.0.1:7345/api"},
      {"http://h/a//b//", "http://h/a//b"},
      {" http://h/ ", " http://h/ "},  // no whitespace trimming
      {"///", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_base_url(c.in), c.out) << c.in;
}

TEST(BaseUrl, StatusAndReadUrlsAreBuiltFromTheTrimmedBase) {
  EXPECT_EQ(status_url("http://127.0.0.1:7345/"), "http://127.0.0.1:7345/status");
  EXPECT_EQ(status_url("http://127.0.0.1:7345///"), "http://127.0.0.1:7345/status");
  EXPECT_EQ(status_url("http://127.0.0.1:7345/api"), "http://127.0.0.1:7345/api/status");

  // Rows that leave out the server, the offset or the format pin the defaults of ReadArgs:
  // loopback on port 7345, 0 and wav. The last row uses 2^64 - 1 for both numbers, which a signed
  // or narrower conversion would print wrongly.
  struct Case {
    ReadArgs args;
    std::string url;
  } cases[] = {
      {ReadArgs{.count_samples = 48000},
       "http://127.0.0.1:7345/read?end_back_samples=0&count_samples=48000&format=wav"},
      {ReadArgs{.end_back_samples = 100, .count_samples = 5, .format = SliceFormat::Raw},
       "http://127.0.0.1:7345/read?end_back_samples=100&count_samples=5&format=raw"},
      {ReadArgs{.server = "http://127.0.0.1:7345//", .count_samples = 1},
       "http://127.0.0.1:7345/read?end_back_samples=0&count_samples=1&format=wav"},
      {ReadArgs{.server = "http://h:1/x/",
                .end_back_samples = 18446744073709551615ULL,
                .count_samples = 18446744073709551615ULL},
       "http://h:1/x/read?end_back_samples=18446744073709551615&count_samples="
       "18446744073709551615&format=wav"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_url(c.args), c.url);
}

}  // namespace
}  // namespace auralith
