// Direct cases the shared conformance data does not pin down: request targets
// as the API server joins them to its base URL, the failure messages, host
// forms and their canonical text, and IDNA beyond the data.

#include <sys/mman.h>

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "url/url.h"

namespace auralith {
namespace {

struct TargetCase {
  const char* target;
  const char* path;
  std::optional<std::string> query;
  std::optional<std::string> fragment = std::nullopt;
};

void PrintTo(const TargetCase& c, std::ostream* os) {
  *os << testing::PrintToString(std::string(c.target));
}

class RequestTarget : public testing::TestWithParam<TargetCase> {};

// The server parses "http://localhost" and the request target joined end to end.
TEST_P(RequestTarget, JoinedToTheBaseGivesPathAndQuery) {
  const TargetCase& c = GetParam();
  auto url = parse_url(std::string("http://localhost") + c.target);
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(url->host, "localhost");
  EXPECT_EQ(url->path, c.path);
  EXPECT_EQ(url->query, c.query);
  EXPECT_EQ(url->fragment, c.fragment);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, RequestTarget,
    testing::Values(TargetCase{"/read?count_samples=1", "/read", "count_samples=1"},
                    TargetCase{"/status", "/status", std::nullopt},
                    TargetCase{"", "/", std::nullopt}, TargetCase{"?", "/", ""},
                    TargetCase{"/status?x=1#top", "/status", "x=1", "top"},
                    TargetCase{"/status#a?b", "/status", std::nullopt, "a?b"},
                    TargetCase{"\\read\\x\\..?a=1", "/read/", "a=1"},
                    TargetCase{"/a/./b/../../status", "/status", std::nullopt},
                    TargetCase{"/%2e%2E/.%2E/x/%2e/status", "/x/status", std::nullopt},
                    TargetCase{"/read/..", "/", std::nullopt},
                    TargetCase{"/..//status", "//status", std::nullopt},
                    TargetCase{"/\tsta\ntus\r?a\t=1", "/status", "a=1"},
                    TargetCase{"/st atus/\xC3\xA9{}", "/st%20atus/%C3%A9%7B%7D", std::nullopt},
                    TargetCase{"/read?a='b c\"&d=%41", "/read", "a=%27b%20c%22&d=%41"},
                    TargetCase{"/?#", "/", "", ""},
                    // Bytes that are not UTF-8 are taken as U+FFFD.
                    TargetCase{"/\xFF?\xFE", "/%EF%BF%BD", "%EF%BF%BD"}));

struct FailureCase {
  std::string input;
  const char* message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << testing::PrintToString(c.input); }

class UrlFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(UrlFailure, FailsWithItsMessage) {
  auto url = parse_url(GetParam().input);
  ASSERT_FALSE(url) << "parsed as " << url->href;
  EXPECT_EQ(url.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, UrlFailure,
    testing::Values(
        // Targets without a leading '/' run into the base's authority.
        FailureCase{"http://localhost:99999", "invalid port number"},
        FailureCase{"http://localhost:65536/", "invalid port number"},
        FailureCase{"http://localhost:99999999999999999999999", "invalid port number"},
        FailureCase{"http://localhost:8o/", "invalid port number"},
        FailureCase{"http://localhost@", "empty host"},
        FailureCase{"http://localhost@:80/", "empty host"}, FailureCase{"http://", "empty host"},
        FailureCase{"http:///?x", "empty host"}, FailureCase{"http://:80/", "empty host"},
        FailureCase{"http://localhost%zz", "invalid domain character"},
        FailureCase{"http://localhost]", "invalid domain character"},
        FailureCase{"http://a%25b/", "invalid domain character"},
        FailureCase{"http://a%00b/", "invalid domain character"},
        FailureCase{"http://1.2.3.4.5", "invalid IPv4 address"},
        FailureCase{"http://256.0.0.1", "invalid IPv4 address"},
        FailureCase{"http://1.2.65536", "invalid IPv4 address"},
        FailureCase{"http://0x100000000/", "invalid IPv4 address"},
        FailureCase{"http://99999999999999999999/", "invalid IPv4 address"},
        FailureCase{"http://1..2/", "invalid IPv4 address"},
        FailureCase{"http://foo.09", "invalid IPv4 address"},
        FailureCase{"http://[1::2::3]", "invalid IPv6 address"},
        FailureCase{"http://[::1", "invalid IPv6 address"},
        FailureCase{"http://[1:2:3:4:5:6:7:8:9]", "invalid IPv6 address"},
        FailureCase{"http://[::1.2.3.256]", "invalid IPv6 address"},
        FailureCase{"http://[::1.2.3]", "invalid IPv6 address"},
        FailureCase{"http://[1:2:3:4:5:6:7:1.2.3.4]", "invalid IPv6 address"},
        FailureCase{"http://\xEF\xB7\x90zyx.com", "invalid international domain name"},
        FailureCase{"http://\xFF/", "invalid international domain name"},
        FailureCase{"http://\xC2\xAD/", "invalid international domain name"},
        // Beside a non-ASCII label an A-label is checked: this one decodes to
        // circled digits, which UTS #46 maps, so it is not a valid label.
        FailureCase{"http://\xC3\xA9.xn--pokxncvks/", "invalid international domain name"},
        FailureCase{"http://\xC3\xA9.xn--/", "invalid international domain name"},
        FailureCase{"http://XN--\xC3\xA9/", "invalid international domain name"},
        FailureCase{"", "relative URL without a base"},
        FailureCase{"/status", "relative URL without a base"},
        FailureCase{"localhost:80", "unsupported URL scheme: localhost"},
        FailureCase{"mailto:someone@example.com", "unsupported URL scheme: mailto"}));

struct HostCase {
  const char* input;
  const char* host;
};

void PrintTo(const HostCase& c, std::ostream* os) {
  *os << testing::PrintToString(std::string(c.input));
}

class UrlHost : public testing::TestWithParam<HostCase> {};

TEST_P(UrlHost, IsSerializedCanonically) {
  auto url = parse_url(GetParam().input);
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(url->host, GetParam().host);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, UrlHost,
    testing::Values(
        HostCase{"http://0x7f.1/", "127.0.0.1"}, HostCase{"http://0300.0250.0.1/", "192.168.0.1"},
        HostCase{"http://4294967295/", "255.255.255.255"}, HostCase{"http://1.2.3.4./", "1.2.3.4"},
        HostCase{"http://0x/", "0.0.0.0"}, HostCase{"http://[0:0:0:0:0:0:0:1]/", "[::1]"},
        HostCase{"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},
        HostCase{"http://[1:0:0:2:0:0:3:4]/", "[1::2:0:0:3:4]"},
        HostCase{"http://[1:2:3:4:5:6:7:0]/", "[1:2:3:4:5:6:7:0]"},
        HostCase{"http://[::]/", "[::]"},
        HostCase{"http://[::FFFF:192.168.0.1]/", "[::ffff:c0a8:1]"},
        HostCase{"http://[1:2:3:4:5:6:1.2.3.4]/", "[1:2:3:4:5:6:102:304]"},
        HostCase{"http://EXAMPLE.com./", "example.com."}, HostCase{"http://a..b/", "a..b"},
        // UTS #46 as the URL standard sets it: symbols allowed, no transitional
        // mapping of sharp s, no hyphen checks, label separators mapped.
        HostCase{"http://\xE2\x98\x83.net/", "xn--n3h.net"},
        HostCase{"http://fa\xC3\x9F.de/", "xn--fa-hia.de"},
        HostCase{"http://-\xC3\xA9.com/", "xn----bga.com"},
        HostCase{"http://\xC3\xA9-.com/", "xn----9fa.com"},
        HostCase{"http://AB--\xC3\xA9.com/", "xn--ab---epa.com"},
        HostCase{"http://-\xE2\x98\x83-/", "xn-----fsx"},
        HostCase{"http://a\xE3\x80\x82\xC3\xA9\xEF\xBC\x8E"
                 "b/",
                 "a.xn--9ca.b"},
        HostCase{"http://%C3%A9.com/", "xn--9ca.com"},
        HostCase{"http://\xC3\xA9.XN--N3H/", "xn--9ca.xn--n3h"},
        HostCase{"http://\xC3\xA9.xn----bga/", "xn--9ca.xn----bga"}));

// Input lengths are 32-bit internally; a longer one is refused before it is
// read. The mapping is reserved address space, never touched.
TEST(UrlLimits, InputOver4GBIsRefused) {
  size_t size = (size_t{1} << 32) + 1;
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GB of address space";
  auto url = parse_url(std::string_view(static_cast<const char*>(p), size));
  munmap(p, size);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message(), "URLs more than 4 GB are not supported");
}

TEST(UrlHref, ReparsingTheHrefGivesTheSameUrl) {
  auto url = parse_url(" HTTP:\\\\us er:p@ss@Ex\xC3\xA9.com:0080/a/../b c?q r#f g\t");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(url->href, "http://us%20er:p%40ss@xn--ex-cja.com/b%20c?q%20r#f%20g");
  EXPECT_EQ(url->username, "us%20er");
  EXPECT_EQ(url->password, "p%40ss");
  EXPECT_EQ(url->port, std::nullopt);
  auto again = parse_url(url->href);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->href, url->href);
}

TEST(UrlHref, DefaultPortDependsOnTheScheme) {
  auto http = parse_url("http://h:443/");
  auto https = parse_url("https://h:443/");
  ASSERT_TRUE(http && https);
  EXPECT_EQ(http->port, 443);
  EXPECT_EQ(http->href, "http://h:443/");
  EXPECT_EQ(https->port, std::nullopt);
  EXPECT_EQ(https->href, "https://h/");
}

}  // namespace
}  // namespace auralith
