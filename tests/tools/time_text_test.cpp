// Times as the iiface command accepts them.
#include "time_text.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace iiface_tool {
namespace {

constexpr long long kSec = 1000000000LL;
// The 250 ns show whether a form is counted from the current time, which keeps them, or names a
// time of its own, which does not.
const long long kNow = 1797580800LL * kSec + 250;  // 2026-12-18 07:20:00 UTC and 250 ns

class TimeText : public ::testing::Test {
 protected:
  // Dates without a zone are read, and times printed, in local time, so the expected numbers hold
  // only with a fixed zone. tzset makes the C library take up the changed TZ.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(TimeText, accepted_forms) {
  // "yesterday" is exactly 86400 seconds back, not midnight. An offset is subtracted to reach UTC:
  // 10:00 at +01:00 is 09:00 UTC, 3600 seconds less than 10:00Z, and at -0130 it is 11:30 UTC.
  struct Case {
    const char* text;
    long long ns;
  } cases[] = {
      {"now", kNow},
      {"  NOW ", kNow},
      {"yesterday", kNow - 86400 * kSec},
      {"10 minutes ago", kNow - 600 * kSec},
      {"2 hours ago", kNow - 7200 * kSec},
      {"1 day ago", kNow - 86400 * kSec},
      {"90s ago", kNow - 90 * kSec},
      {"1.5 min ago", kNow - 90 * kSec},
      {"@1797580800", 1797580800LL * kSec},
      {"@1797580800.25", 1797580800LL * kSec + 250000000},
      {"2026-12-18", 1797552000LL * kSec},
      {"2026-12-18 10:00", 1797588000LL * kSec},
      {"2026-12-18 10:00:00", 1797588000LL * kSec},
      {"2026-12-18 10:00:00.000000001", 1797588000LL * kSec + 1},
      {"2026-12-18T10:00:00Z", 1797588000LL * kSec},
      {"2026-12-18T10:00:00+01:00", 1797584400LL * kSec},
      {"2026-12-18T10:00:00-0130", 1797593400LL * kSec},
  };
  for (const Case& c : cases) {
    long long out = 0;
    std::string why;
    EXPECT_TRUE(parse_time_text(c.text, kNow, out, why)) << c.text << ": " << why;
    EXPECT_EQ(out, c.ns) << c.text;
  }
}

TEST_F(TimeText, refused_forms_say_why) {
  // 2026-02-30 must be refused rather than carried over into March, as mktime would do.
  for (const char* text : {"", "tomorrow", "10 parsecs ago", "ago", "2026-13-01", "2026-02-30", "2026-12-18 25:00",
                           "12/18/2026", "@", "-5 minutes ago"}) {
    // The 7 is a marker: a refused text must leave the caller's value as it was.
    long long out = 7;
    std::string why;
    EXPECT_FALSE(parse_time_text(text, kNow, out, why)) << text;
    EXPECT_FALSE(why.empty()) << text;
    EXPECT_EQ(out, 7) << text;
  }
}

TEST_F(TimeText, formats_local_time) {
  EXPECT_EQ(format_time_sec(1797588000), "2026-12-18 10:00:00");
  // The fraction is padded to nine digits, so 5 ns does not read as half a second.
  EXPECT_EQ(format_time_ns(1797588000LL * kSec + 5), "2026-12-18 10:00:00.000000005");
}

}  // namespace
}  // namespace iiface_tool
