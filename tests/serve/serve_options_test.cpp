#include "serve/serve_options.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace auralith {
namespace {

struct OptionCase {
  const char* name;
  std::function<void(ServeArgs&)> change;
  const char* message;  // nullptr: accepted
};

TEST(ServeOptions, EachCheckAndTheOrderOfReporting) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const OptionCase cases[] = {
      {"defaults", [](ServeArgs&) {}, nullptr},
      {"ring zero", [](ServeArgs& a) { a.ring_minutes = 0.0f; },
       "--ring-minutes must be greater than zero"},
      {"ring negative", [](ServeArgs& a) { a.ring_minutes = -1.0f; },
       "--ring-minutes must be greater than zero"},
      {"ring negative zero", [](ServeArgs& a) { a.ring_minutes = -0.0f; },
       "--ring-minutes must be greater than zero"},
      // Not a number is left to the ring sizing, which refuses it.
      {"ring NaN", [nan](ServeArgs& a) { a.ring_minutes = nan; }, nullptr},
      {"tiny ring", [](ServeArgs& a) { a.ring_minutes = 1e-30f; }, nullptr},
      {"run zero", [](ServeArgs& a) { a.run_seconds = 0.0f; },
       "--run-seconds must be greater than zero"},
      {"run negative", [](ServeArgs& a) { a.run_seconds = -0.5f; },
       "--run-seconds must be greater than zero"},
      {"run half second", [](ServeArgs& a) { a.run_seconds = 0.5f; }, nullptr},
      {"status zero", [](ServeArgs& a) { a.status_ms = 0; },
       "--status-ms must be greater than zero"},
      {"rate zero", [](ServeArgs& a) { a.fallback_sample_rate = 0; },
       "--fallback-sample-rate must be greater than zero"},
      {"channels zero", [](ServeArgs& a) { a.fallback_channels = 0; },
       "--fallback-channels must be greater than zero"},
      {"response memory zero", [](ServeArgs& a) { a.response_memory_mib = 0; },
       "--response-memory-mib must be greater than zero"},
      {"response memory one", [](ServeArgs& a) { a.response_memory_mib = 1; }, nullptr},
      {"trigger at full scale", [](ServeArgs& a) { a.trigger_level = 0.0f; }, nullptr},
      {"trigger above full scale", [](ServeArgs& a) { a.trigger_level = 0.5f; },
       "--trigger-level must be at most 0 dBFS"},
      {"trigger NaN", [nan](ServeArgs& a) { a.trigger_level = nan; },
       "--trigger-level must be at most 0 dBFS"},
      // Several wrong at once: the first in the order above wins.
      {"all wrong",
       [](ServeArgs& a) {
         a.ring_minutes = 0;
         a.run_seconds = 0;
         a.status_ms = 0;
         a.fallback_sample_rate = 0;
         a.fallback_channels = 0;
       },
       "--ring-minutes must be greater than zero"},
      {"all but ring wrong",
       [](ServeArgs& a) {
         a.run_seconds = -3;
         a.status_ms = 0;
         a.fallback_sample_rate = 0;
         a.fallback_channels = 0;
       },
       "--run-seconds must be greater than zero"},
      {"last two wrong",
       [](ServeArgs& a) {
         a.fallback_sample_rate = 0;
         a.fallback_channels = 0;
       },
       "--fallback-sample-rate must be greater than zero"},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServeArgs args;
    c.change(args);
    Status result = check_serve_options(args);
    if (c.message == nullptr) {
      EXPECT_TRUE(result.ok());
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), c.message);
      EXPECT_TRUE(result.error().causes().empty());
    }
  }
}

}  // namespace
}  // namespace auralith
