#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <string>
#include <vector>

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

struct DateCase {
  DateTimeParts parts;
  double value;
};

TEST(DateTime, EncodesAndDecodesOleDates) {
  const std::vector<DateCase> cases = {
      {{1899, 12, 30, 0, 0, 0, 0}, 0.0},
      {{1900, 1, 1, 0, 0, 0, 0}, 2.0},
      {{2000, 1, 1, 12, 0, 0, 0}, 36526.5},
      {{1899, 12, 29, 6, 0, 0, 0}, -1.25},
      {{1970, 1, 1, 0, 0, 0, 0}, 25569.0},
      {{2024, 2, 29, 18, 0, 0, 0}, 45351.75},
      {{2026, 12, 31, 23, 59, 59, 999}, 46387.0 + 86399999.0 / 86400000.0},
  };
  for (const DateCase& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_NEAR(EncodeDateTime(c.parts), c.value, 1e-9);
    const DateTimeParts back = DecodeDateTime(c.value);
    EXPECT_EQ(back.Year, c.parts.Year);
    EXPECT_EQ(back.Month, c.parts.Month);
    EXPECT_EQ(back.Day, c.parts.Day);
    EXPECT_EQ(back.Hour, c.parts.Hour);
    EXPECT_EQ(back.Minute, c.parts.Minute);
    EXPECT_EQ(back.Second, c.parts.Second);
    EXPECT_EQ(back.Millisecond, c.parts.Millisecond);
  }
}

TEST(DateTime, ConvertsUnixTimesToLocalOrUtc) {
  ASSERT_TRUE(kEnvironmentFixed);
  EXPECT_DOUBLE_EQ(UnixTimeToDateTime(0, 0, false), 25569.0);
  EXPECT_DOUBLE_EQ(UnixTimeToDateTime(0, 0, true), 25569.0 + 3.0 / 24.0);
  EXPECT_NEAR(UnixTimeToDateTime(int64_t{-86400} * 25569 + 43200, 500000000, false),
              0.5 + 0.5 / 86400.0, 1e-9);
  const DateTimeParts late = DecodeDateTime(UnixTimeToDateTime(1700000000, 123456789, true));
  EXPECT_EQ(late.Hour, 1);  // 22:13:20 UTC + 3 h
  EXPECT_EQ(late.Day, 15);
  EXPECT_EQ(late.Millisecond, 123);
  // Now() is the current local time: within a minute of time() converted.
  EXPECT_NEAR(Now(), UnixTimeToDateTime(time(nullptr), 0, true), 60.0 / 86400.0);
}

TEST(DateTime, FormatsWithTheUserFormats) {
  ASSERT_TRUE(kEnvironmentFixed);
  const double afternoon = EncodeDateTime({2026, 3, 7, 13, 5, 9, 45});
  const double midnight = EncodeDateTime({2026, 3, 7, 0, 0, 0, 0});
  EXPECT_EQ(FormatShortDate(afternoon), "03/07/26");
  EXPECT_EQ(FormatLongTime(afternoon), "13:05:09");
  EXPECT_EQ(DateTimeToStr(afternoon), "03/07/26 13:05:09");
  EXPECT_EQ(DateTimeToStr(midnight), "03/07/26");
  EXPECT_EQ(FormatTimeStamp(afternoon), "13:05:09.045");
  EXPECT_EQ(FormatTimeStamp(midnight), "00:00:00.000");
}

uint32_t g_fakeTick = 0;
uint32_t FakeTick() {
  return g_fakeTick;
}

TEST(TickCount, CanBeReplacedForTests) {
  g_fakeTick = 0xFFFFFFF0u;
  const TickSource previous = SetTickSource(&FakeTick);
  EXPECT_EQ(GetTickCount(), 0xFFFFFFF0u);
  g_fakeTick += 0x20;  // wraps
  EXPECT_EQ(GetTickCount(), 0x10u);
  EXPECT_EQ(static_cast<uint32_t>(GetTickCount() - 0xFFFFFFF0u), 0x20u);
  EXPECT_EQ(SetTickSource(previous), &FakeTick);
  const uint32_t a = GetTickCount();
  const uint32_t b = GetTickCount();
  EXPECT_LT(static_cast<uint32_t>(b - a), 1000u);  // the real clock does not run backwards
}

}  // namespace
}  // namespace morvex
