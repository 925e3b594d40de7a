// The checks in front of every request, case by case: which Host, Origin and
// Authorization values pass, and what the others are answered.

#include "api/access_check.h"

#include <gtest/gtest.h>

namespace auralith {
namespace {

AccessPolicy policy(std::optional<std::string> token = std::nullopt, uint16_t port = 7345) {
  AccessPolicy p;
  p.host_names = loopback_host_names();
  p.host_names.push_back("192.168.1.20");  // the address the connection came in on
  p.port = port;
  p.token = std::move(token);
  return p;
}

RequestFacts with_host(std::string_view host) {
  RequestFacts r;
  r.host_count = 1;
  r.host = host;
  return r;
}

unsigned outcome(const RequestFacts& r, const AccessPolicy& p) {
  auto refusal = check_access(r, p);
  return refusal ? refusal->status : 200;
}

TEST(AccessCheck, HostMustNameThisServiceWithItsPort) {
  struct Case {
    std::string host;
    unsigned status;
  } cases[] = {
      {"127.0.0.1:7345", 200},
      {"localhost:7345", 200},
      {"LOCALHOST:7345", 200},
      {"[::1]:7345", 200},
      {"192.168.1.20:7345", 200},
      {" localhost:7345 ", 200},
      {"attacker.example:7345", 421},  // a rebound name
      {"attacker.example", 421},
      {"localhost.attacker.example:7345", 421},
      {"127.0.0.1:7346", 421},
      {"127.0.0.1:07345", 200},  // the same number
      {"127.0.0.1:", 421},
      {"127.0.0.1", 200},  // no port: the name alone
      {"127.0.0.1:99999999", 421},
      {"[::1]", 200},
      {"[::1", 421},
      {"[::1]x", 421},
      {"::1:7345", 421},
      {"", 421},
      {"127.0.0.1:7345@evil", 421},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(with_host(c.host), policy()), c.status) << c.host;

  AccessPolicy on80 = policy(std::nullopt, 80);
  EXPECT_EQ(outcome(with_host("localhost:80"), on80), 200u);
  EXPECT_EQ(outcome(with_host("localhost:7345"), on80), 421u);
}

TEST(AccessCheck, Http11NeedsExactlyOneHost) {
  RequestFacts none;
  auto refusal = check_access(none, policy());
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 400u);
  EXPECT_EQ(refusal->body, "bad request: missing Host header");

  RequestFacts old;
  old.version = 10;
  EXPECT_FALSE(check_access(old, policy()));  // HTTP/1.0 may leave it out

  RequestFacts two = with_host("localhost:7345");
  two.host_count = 2;
  EXPECT_EQ(outcome(two, policy()), 400u);
}

TEST(AccessCheck, BrowserRequestsFromOtherOriginsAreRefused) {
  struct Case {
    std::optional<std::string_view> origin;
    std::optional<std::string_view> site;
    unsigned status;
  } cases[] = {
      {std::nullopt, std::nullopt, 200},  // curl, the client commands
      {"http://127.0.0.1:7345", std::nullopt, 200},
      {"http://localhost:7345", "same-origin", 200},
      {"HTTP://LOCALHOST:7345", std::nullopt, 200},
      {"http://attacker.example", std::nullopt, 403},
      {"http://attacker.example:7345", std::nullopt, 403},
      {"https://127.0.0.1:7345", std::nullopt, 403},
      {"http://127.0.0.1:8080", std::nullopt, 403},
      {"null", std::nullopt, 403},
      {"", std::nullopt, 403},
      {std::nullopt, "cross-site", 403},  // <audio src> from a page elsewhere
      {std::nullopt, "none", 200},        // typed into the address bar
      {std::nullopt, "same-site", 200},
  };
  for (const Case& c : cases) {
    RequestFacts r = with_host("127.0.0.1:7345");
    r.origin = c.origin;
    r.sec_fetch_site = c.site;
    EXPECT_EQ(outcome(r, policy()), c.status)
        << c.origin.value_or("-") << " " << c.site.value_or("-");
  }
}

TEST(AccessCheck, TokenIsRequiredWhenTheServiceHasOne) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::optional<std::string> authorization;
    unsigned status;
  } cases[] = {
      {"Bearer " + token, 200},
      {"bearer " + token, 200},
      {"Bearer   " + token + " ", 200},
      {std::nullopt, 401},
      {"", 401},
      {"Bearer", 401},
      {"Bearer ", 401},
      {"Bearer" + token, 401},
      {"Basic " + token, 401},
      {"Bearer " + token.substr(1), 401},
      {"Bearer " + token + "0", 401},
      {"Bearer " + token.substr(0, 31) + "E", 401},
  };
  for (const Case& c : cases) {
    RequestFacts r = with_host("192.168.1.20:7345");
    if (c.authorization) r.authorization = *c.authorization;
    auto refusal = check_access(r, policy(token));
    EXPECT_EQ(refusal ? refusal->status : 200, c.status) << c.authorization.value_or("-");
    if (refusal) {
      EXPECT_TRUE(refusal->challenge);
    }
  }
  // Without a token of the service's own, Authorization is not looked at.
  RequestFacts r = with_host("localhost:7345");
  r.authorization = "Bearer whatever";
  EXPECT_FALSE(check_access(r, policy()));
}

// The page is opened without the token (it holds no data and hands the token
// to its own requests), but only past the same Host and Origin checks.
TEST(AccessCheck, ThePageNeedsNoTokenButARightHostAndOrigin) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::string_view host;
    std::optional<std::string_view> origin;
    std::optional<std::string_view> site;
    bool page;
    unsigned status;
  } cases[] = {
      {"page", "127.0.0.1:7345", std::nullopt, "none", true, 200},
      {"page from its own origin", "localhost:7345", "http://localhost:7345", std::nullopt, true,
       200},
      {"data", "127.0.0.1:7345", std::nullopt, std::nullopt, false, 401},
      {"data from the page's origin", "127.0.0.1:7345", "http://127.0.0.1:7345", "same-origin",
       false, 401},
      {"page under a rebound name", "attacker.example:7345", std::nullopt, std::nullopt, true, 421},
      {"page framed elsewhere", "127.0.0.1:7345", "http://attacker.example", std::nullopt, true,
       403},
      {"page fetched cross-site", "127.0.0.1:7345", std::nullopt, "cross-site", true, 403},
  };
  for (const Case& c : cases) {
    RequestFacts r = with_host(c.host);
    r.origin = c.origin;
    r.sec_fetch_site = c.site;
    r.page = c.page;
    EXPECT_EQ(outcome(r, policy(token)), c.status) << c.name;
  }
}

// The order: a foreign Host is refused before its Origin or token is judged.
TEST(AccessCheck, HostComesBeforeOriginAndOriginBeforeToken) {
  RequestFacts r = with_host("attacker.example:7345");
  r.origin = "http://attacker.example:7345";
  EXPECT_EQ(outcome(r, policy("0123456789abcdef0123456789abcdef")), 421u);
  r.host = "localhost:7345";
  EXPECT_EQ(outcome(r, policy("0123456789abcdef0123456789abcdef")), 403u);
}

// The port of a Host value or a listen address (split by split_host_port).
TEST(AccessCheck, PortsAreOneToFiveDigitsUpTo65535) {
  EXPECT_EQ(parse_port("7345"), 7345);
  EXPECT_EQ(parse_port("065535"), std::nullopt);  // six digits
  for (std::string_view bad : {"", "65536", "99999", "80x", "http", "-1"}) {
    EXPECT_EQ(parse_port(bad), std::nullopt) << bad;
  }
}

TEST(AccessCheck, AddressesBecomeHostNames) {
  EXPECT_EQ(host_name_of_address("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(host_name_of_address("::1"), "[::1]");
  EXPECT_EQ(host_name_of_address("FE80::1"), "[fe80::1]");
  EXPECT_EQ(host_name_of_address("[::1]"), "[::1]");
  EXPECT_EQ(host_name_of_address("MyHost"), "myhost");
}

}  // namespace
}  // namespace auralith
