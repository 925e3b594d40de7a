// application/x-www-form-urlencoded parsing: the web-platform-tests data plus
// the query strings the read endpoint depends on.

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "url/form_urlencoded.h"

namespace auralith {
namespace {

namespace json = boost::json;

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(FormUrlencodedData, MatchesTheStandardsTestData) {
  std::string path = std::string(AURALITH_URL_DATA_DIR) + "/urlencoded-parser-data.json";
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.is_open()) << "form-urlencoded test data not found at " << path;
  std::stringstream buffer;
  buffer << in.rdbuf();
  json::value data = json::parse(buffer.str());
  int checked = 0;
  for (const json::value& item : data.as_array()) {
    if (!item.is_object()) continue;
    const json::object& c = item.as_object();
    std::string input(c.at("input").as_string());
    Pairs expected;
    for (const json::value& pair : c.at("output").as_array()) {
      expected.emplace_back(std::string(pair.as_array().at(0).as_string()),
                            std::string(pair.as_array().at(1).as_string()));
    }
    EXPECT_EQ(parse_form_urlencoded(input), expected)
        << "input: " << json::serialize(c.at("input"));
    ++checked;
  }
  EXPECT_GT(checked, 30);
}

struct FormCase {
  const char* input;
  Pairs expected;
};

void PrintTo(const FormCase& c, std::ostream* os) {
  *os << testing::PrintToString(std::string(c.input));
}

class FormUrlencoded : public testing::TestWithParam<FormCase> {};

TEST_P(FormUrlencoded, Parses) {
  EXPECT_EQ(parse_form_urlencoded(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, FormUrlencoded,
    testing::Values(
        FormCase{"end_back_samples=0&count_samples=48000&format=raw",
                 {{"end_back_samples", "0"}, {"count_samples", "48000"}, {"format", "raw"}}},
        // Repeats are all kept, in order; choosing the last is the caller's rule.
        FormCase{"count_samples=5&count_samples=7",
                 {{"count_samples", "5"}, {"count_samples", "7"}}},
        FormCase{"count%5Fsamples=12", {{"count_samples", "12"}}},
        // A literal '+' is a space; only %2B is a plus sign.
        FormCase{"end_back_samples=+5&count_samples=%2B5",
                 {{"end_back_samples", " 5"}, {"count_samples", "+5"}}},
        FormCase{"format=&flag", {{"format", ""}, {"flag", ""}}},
        FormCase{"a%3Db=c%26d", {{"a=b", "c&d"}}},
        FormCase{"%00=%0a", {{std::string(1, '\0'), "\n"}}},
        // Decoded bytes that are not UTF-8 become U+FFFD, one per ill-formed part;
        // the same bytes written raw are treated alike.
        FormCase{"x=%C3%A9%E2%82&y=\xFF", {{"x", "\xC3\xA9\xEF\xBF\xBD"}, {"y", "\xEF\xBF\xBD"}}},
        FormCase{"%ED%A0%80=1", {{"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "1"}}}));

}  // namespace
}  // namespace auralith
