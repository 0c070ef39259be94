#include <time.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/clock.h"

namespace morvex {
namespace {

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

// What does not depend on the zone; the local times of a known zone are in
// clock_posix_test.cpp.
TEST(DateTime, ConvertsUnixTimesToUtcAndLocalByTheZonesOffset) {
  EXPECT_DOUBLE_EQ(UnixTimeToDateTime(0, 0, false), 25569.0);
  EXPECT_NEAR(UnixTimeToDateTime(int64_t{-86400} * 25569 + 43200, 500000000, false),
              0.5 + 0.5 / 86400.0, 1e-9);
  // Local time is UTC moved by the zone's offset at that instant: whole
  // minutes (quarter hours at most in practice), less than a day. A winter
  // and a summer instant, as daylight saving changes the offset.
  for (const int64_t seconds : {int64_t{1700000000}, int64_t{1720000000}}) {
    SCOPED_TRACE(seconds);
    const double minutes =
        (UnixTimeToDateTime(seconds, 0, true) - UnixTimeToDateTime(seconds, 0, false)) * 1440.0;
    EXPECT_NEAR(minutes, std::round(minutes), 1e-6);
    EXPECT_LE(std::fabs(minutes), 14 * 60.0);
  }
  // Now() is the current local time: within a minute of time() converted.
  EXPECT_NEAR(Now(), UnixTimeToDateTime(time(nullptr), 0, true), 60.0 / 86400.0);
}

TEST(DateTime, FixedFormatsAreZeroPadded24HourTexts) {
  const double afternoon = EncodeDateTime({2026, 3, 7, 13, 5, 9, 45});
  const double midnight = EncodeDateTime({2026, 3, 7, 0, 0, 0, 0});
  EXPECT_EQ(FormatTimeStamp(afternoon), "13:05:09.045");
  EXPECT_EQ(FormatTimeStamp(midnight), "00:00:00.000");
  EXPECT_EQ(FormatIsoDateTime(afternoon), "2026-03-07 13:05:09");
  EXPECT_EQ(FormatIsoDateTime(midnight), "2026-03-07 00:00:00");
}

#ifdef _WIN32
// The user's formats come from the system's locale settings, which the test
// cannot fix: whatever their order and separators, the texts hold the date's
// and the time's own fields.
TEST(DateTime, UserFormatsHoldTheFieldsOfTheDateAndTime) {
  const double afternoon = EncodeDateTime({2026, 3, 17, 13, 5, 9, 45});
  const std::string date = FormatShortDate(afternoon);
  EXPECT_NE(date.find("17"), std::string::npos) << date;
  EXPECT_NE(date.find("26"), std::string::npos) << date;
  EXPECT_EQ(date.find("13"), std::string::npos) << date;  // no time in it
  const std::string time = FormatLongTime(afternoon);
  EXPECT_NE(time.find("05"), std::string::npos) << time;
  EXPECT_NE(time.find("09"), std::string::npos) << time;
  EXPECT_EQ(time.find("17"), std::string::npos) << time;  // no date in it
  EXPECT_EQ(DateTimeToStr(afternoon), date + " " + time);
  EXPECT_EQ(DateTimeToStr(EncodeDateTime({2026, 3, 17, 0, 0, 0, 0})), date);
}
#endif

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
