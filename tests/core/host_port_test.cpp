// The one split of a host and its port, which the API's listen address, its
// Host and Origin checks and the MQTT broker's address all take.

#include "core/host_port.h"

#include <gtest/gtest.h>

#include <utility>

namespace auralith {
namespace {

TEST(HostPort, SplitsAtThePortColon) {
  using Split = std::pair<std::string_view, std::optional<std::string_view>>;
  struct Case {
    std::string_view text;
    Result<Split, HostPortFault> split;
    std::string_view address;  // the host without IPv6 brackets
  } cases[] = {
      {"127.0.0.1:7345", Split{"127.0.0.1", "7345"}, "127.0.0.1"},
      {"[::1]:7345", Split{"[::1]", "7345"}, "::1"},
      {"[fe80::1%eth0]:80", Split{"[fe80::1%eth0]", "80"}, "fe80::1%eth0"},
      {"::1:7345", Split{"::1", "7345"}, "::1"},  // unbracketed: the last colon
      {":7345", Split{"", "7345"}, ""},
      {"localhost", Split{"localhost", std::nullopt}, "localhost"},
      {"[::1]", Split{"[::1]", std::nullopt}, "::1"},
      {"[]:1", Split{"[]", "1"}, ""},
      {"localhost:", Split{"localhost", ""}, "localhost"},
      {"[::1]:", Split{"[::1]", ""}, "::1"},
      {"", Split{"", std::nullopt}, ""},
      {"[::1", HostPortFault::kUnclosedBracket, ""},
      {"[::1]7345", HostPortFault::kTextAfterBracket, ""},
      {"[::1]]:1", HostPortFault::kTextAfterBracket, ""},
  };
  for (const Case& c : cases) {
    const Result<HostPort, HostPortFault> got = split_host_port(c.text);
    ASSERT_EQ(got.ok(), c.split.ok()) << c.text;
    if (!got) {
      EXPECT_EQ(got.error(), c.split.error()) << c.text;
      continue;
    }
    EXPECT_EQ(got->host, c.split->first) << c.text;
    EXPECT_EQ(got->port, c.split->second) << c.text;
    EXPECT_EQ(got->address(), c.address) << c.text;
  }
}

}  // namespace
}  // namespace auralith
