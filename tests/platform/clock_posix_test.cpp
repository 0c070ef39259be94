// The clock's local times and user formats in a known zone and locale, set
// with setenv before anything reads them. The cases that need neither are
// in clock_test.cpp.
#include <stdlib.h>
#include <time.h>

#include <string>

#include "gtest/gtest.h"
#include "platform/clock.h"

namespace morvex {
namespace {

// Before anything reads the locale or the time zone: the C time formats and a
// zone three hours east of UTC without daylight saving, so texts and local
// conversions are known.
const bool kEnvironmentFixed = [] {
  setenv("LC_ALL", "C", 1);
  setenv("TZ", "XYZ-3", 1);
  tzset();
  return true;
}();

TEST(DateTime, ConvertsUnixTimesToLocalOrUtc) {
  ASSERT_TRUE(kEnvironmentFixed);
  EXPECT_DOUBLE_EQ(UnixTimeToDateTime(0, 0, true), 25569.0 + 3.0 / 24.0);
  const DateTimeParts late = DecodeDateTime(UnixTimeToDateTime(1700000000, 123456789, true));
  EXPECT_EQ(late.Hour, 1);  // 22:13:20 UTC + 3 h
  EXPECT_EQ(late.Day, 15);
  EXPECT_EQ(late.Millisecond, 123);
}

TEST(DateTime, FormatsWithTheUserFormats) {
  ASSERT_TRUE(kEnvironmentFixed);
  const double afternoon = EncodeDateTime({2026, 3, 7, 13, 5, 9, 45});
  const double midnight = EncodeDateTime({2026, 3, 7, 0, 0, 0, 0});
  EXPECT_EQ(FormatShortDate(afternoon), "03/07/26");
  EXPECT_EQ(FormatLongTime(afternoon), "13:05:09");
  EXPECT_EQ(DateTimeToStr(afternoon), "03/07/26 13:05:09");
  EXPECT_EQ(DateTimeToStr(midnight), "03/07/26");
}

}  // namespace
}  // namespace morvex
