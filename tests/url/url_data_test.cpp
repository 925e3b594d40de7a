// Conformance against the web-platform-tests URL data: every case whose input
// is an absolute http: (or other special-scheme) URL must give the expected
// parts, or fail when the data says it fails. No case is excepted.

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "url/url.h"

namespace auralith {
namespace {

namespace json = boost::json;

const std::string kDataDir = AURALITH_URL_DATA_DIR;

std::optional<json::value> load_json(const std::string& name) {
  std::ifstream in(kDataDir + "/" + name, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  return json::parse(buffer.str());
}

// The input as the parser sees it after dropping leading/trailing C0 controls
// and spaces and every tab and newline.
std::string cleaned(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  std::string out;
  for (char c : s) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// Absolute URLs of the special schemes with "//" do not depend on the base,
// so the cases with such input are the ones a base-less parser must meet.
bool is_absolute_special(std::string_view input) {
  std::string s = cleaned(input);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view prefix : {"http://", "https://", "ws://", "wss://", "ftp://"}) {
    if (s.starts_with(prefix)) return true;
  }
  return false;
}

std::string field(const json::object& o, const char* key) {
  return std::string(o.at(key).as_string());
}

// Describes every difference between the parsed URL and the expectation.
std::string differences(const Url& url, const json::object& expected) {
  std::string port = url.port ? std::to_string(*url.port) : "";
  std::string host = url.host + (url.port ? ":" + port : "");
  std::string search = url.query && !url.query->empty() ? "?" + *url.query : "";
  std::string hash = url.fragment && !url.fragment->empty() ? "#" + *url.fragment : "";
  std::string out;
  auto check = [&](const char* key, const std::string& actual) {
    if (field(expected, key) != actual)
      out += std::string(" ") + key + "=" + json::serialize(json::value(actual));
  };
  check("href", url.href);
  check("protocol", url.scheme + ":");
  check("username", url.username);
  check("password", url.password);
  check("host", host);
  check("hostname", url.host);
  check("port", port);
  check("pathname", url.path);
  check("search", search);
  check("hash", hash);
  return out;
}

TEST(UrlData, AbsoluteSpecialUrlsMatchTheStandardsTestData) {
  auto data = load_json("urltestdata.json");
  ASSERT_TRUE(data.has_value()) << "URL test data not found in " << kDataDir;
  int checked = 0;
  std::string failures;
  for (const json::value& item : data->as_array()) {
    if (!item.is_object()) continue;  // comment strings
    const json::object& c = item.as_object();
    std::string input(c.at("input").as_string());
    if (!is_absolute_special(input)) continue;
    ++checked;
    auto url = parse_url(input);
    bool should_fail = c.contains("failure") && c.at("failure").as_bool();
    std::string quoted = json::serialize(json::value(input));
    if (should_fail) {
      if (url) failures += "\n" + quoted + ": expected failure, got " + url->href;
    } else if (!url) {
      failures += "\n" + quoted + ": unexpected failure: " + url.error().message();
    } else if (std::string diff = differences(*url, c); !diff.empty()) {
      failures += "\n" + quoted + ":" + diff;
    }
  }
  // Guards against a filter that silently selects nothing.
  EXPECT_GT(checked, 350);
  EXPECT_TRUE(failures.empty()) << failures;
}

}  // namespace
}  // namespace auralith
