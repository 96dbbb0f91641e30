/*
 * Checks the exact text FormatDuration gives, through a table of durations and a byte-level look
 * at the microsecond sign.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace quorvane::base {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, FormatsInTheServiceNotation) {
  struct Case {
    Duration in;
    const char* want;
  };
  // Rows sit on both sides of each unit switch: 999ns stays in nanoseconds, 1000ns turns to
  // microseconds. From a minute up, zero lower units are still written, and hours never roll into
  // days. The int64 minimum has a magnitude one above the maximum, so negating it in that type
  // would overflow.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1\u00B5s"},
      {1500ns, "1.5\u00B5s"},
      {1001ns, "1.001\u00B5s"},
      {999999ns, "999.999\u00B5s"},
      {1ms, "1ms"},
      {250ms, "250ms"},
      {1500us, "1.5ms"},
      {1000001ns, "1.000001ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1250ms, "1.25s"},
      {1000000001ns, "1.000000001s"},
      {45s, "45s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {300s, "5m0s"},
      {3599s, "59m59s"},
      {3600s, "1h0m0s"},
      {3601s, "1h0m1s"},
      {3660s, "1h1m0s"},
      {3600s + 500ms, "1h0m0.5s"},
      {100h, "100h0m0s"},
      {-1ns, "-1ns"},
      {-1500ns, "-1.5\u00B5s"},
      {-250ms, "-250ms"},
      {-90s, "-1m30s"},
      {-3600s, "-1h0m0s"},
      {Duration(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    // The raw count identifies a failing row without relying on the formatter under test.
    EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count() << "ns";
  }
}

// Hex escapes fix the expected bytes whatever the compiler's literal encoding.
TEST(DurationTest, MicroUnitIsTheMicroSignNotGreekMu) {
  // U+00B5 is C2 B5 in UTF-8; U+03BC (Greek small mu) would be CE BC.
  EXPECT_EQ(FormatDuration(2us), "2\xC2\xB5s");
}

}  // namespace
}  // namespace quorvane::base
