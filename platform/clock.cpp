/*
 * Supplies a millisecond tick count and converts between Unix time, calendar parts and day-number
 * doubles. Doubles are built in MakeDateTime and taken apart in DecodeDateTime, which the
 * formatters rely on, so the sign rule for early dates must stay the same in both. The only shared
 * state is the atomic tick source override.
 */
#include "platform/clock.h"

#include <atomic>
#include <cmath>
#include <cstdio>

#include "platform/clock_system.h"

namespace morvex {

namespace {

std::atomic<TickSource> g_tickSource{nullptr};

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kMsPerDay = 86400000;
// Days from 1899-12-30 to 1970-01-01.
constexpr int64_t kUnixEpochDay = 25569;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last; January and February therefore
  // belong to the year before. 1970-01-01 becomes year 1969, day 306, and the sum below comes to
  // 719468 - 719468 = 0.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted first to round down: year -1
  // falls in era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections take out leap days before dividing by 365. For day 1460, the leap day ending
  // the fourth year, (1460 - 1) / 365 gives 3, where a plain division would give 4.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

// A non-negative value rounded to the nearest whole number, halves up. In
// place of llround, which lives in the maths library: the program loads one
// library fewer at every start without it.
int64_t RoundHalfUp(double value) {
  // The cast drops the fraction, which rounds down only because the value is not negative.
  const auto whole = static_cast<int64_t>(value);
  return whole + (value - static_cast<double>(whole) >= 0.5 ? 1 : 0);
}

// OLE date from a day index (relative to 1899-12-30) and the milliseconds of
// that day: before the epoch the integer part counts backwards while the
// fraction stays the time of day.
double MakeDateTime(int64_t day, int64_t msOfDay) {
  // Day -1 at 06:00 becomes -1.25: the fraction is subtracted so that its size is still the time
  // of day.
  const double fraction = static_cast<double>(msOfDay) / static_cast<double>(kMsPerDay);
  return day >= 0 ? static_cast<double>(day) + fraction : static_cast<double>(day) - fraction;
}

}  // namespace

uint32_t GetTickCount() {
  if (const TickSource source = g_tickSource.load(std::memory_order_relaxed)) return source();
  return static_cast<uint32_t>(MonotonicMilliseconds());
}

TickSource SetTickSource(TickSource source) {
  return g_tickSource.exchange(source);
}

double Now() {
  int64_t seconds = 0;
  int32_t nanoseconds = 0;
  RealTime(seconds, nanoseconds);
  return UnixTimeToDateTime(seconds, nanoseconds, true);
}

double UnixTimeToDateTime(int64_t seconds, int32_t nanoseconds, bool toLocal) {
  const int64_t local = toLocal ? seconds + LocalUtcOffset(seconds) : seconds;
  int64_t day = local / kSecondsPerDay;
  int64_t secondOfDay = local % kSecondsPerDay;
  // Division and remainder truncate towards zero, so a time before 1970 needs a borrow: -1 second
  // gives day 0, second -1, corrected to day -1, second 86399.
  if (secondOfDay < 0) {
    secondOfDay += kSecondsPerDay;
    --day;
  }
  const int64_t ms = secondOfDay * 1000 + nanoseconds / 1000000;
  return MakeDateTime(day + kUnixEpochDay, ms);
}

DateTimeParts DecodeDateTime(double dateTime) {
  DateTimeParts parts;
  // Infinities and NaN return the default parts, since converting them to an integer is undefined.
  if (!std::isfinite(dateTime)) return parts;
  int64_t day = static_cast<int64_t>(dateTime);  // towards zero
  // The absolute value undoes the sign rule of MakeDateTime: -1.25 gives day -1 and 0.25 of a day,
  // 06:00.
  int64_t ms = RoundHalfUp(std::fabs(dateTime - static_cast<double>(day)) * kMsPerDay);
  // Rounding can reach a full day, as with 0.9999999999; without the carry the hour would read 24.
  if (ms >= kMsPerDay) {
    ms -= kMsPerDay;
    ++day;
  }
  CivilFromDays(day - kUnixEpochDay, parts.Year, parts.Month, parts.Day);
  parts.Hour = static_cast<int>(ms / 3600000);
  parts.Minute = static_cast<int>(ms / 60000 % 60);
  parts.Second = static_cast<int>(ms / 1000 % 60);
  parts.Millisecond = static_cast<int>(ms % 1000);
  return parts;
}

double EncodeDateTime(const DateTimeParts& parts) {
  const int64_t day = DaysFromCivil(parts.Year, parts.Month, parts.Day) + kUnixEpochDay;
  const int64_t ms =
      ((static_cast<int64_t>(parts.Hour) * 60 + parts.Minute) * 60 + parts.Second) * 1000 +
      parts.Millisecond;
  return MakeDateTime(day, ms);
}

std::string FormatShortDate(double dateTime) {
  return FormatUserDateTime(DecodeDateTime(dateTime), UserFormat::ShortDate);
}

std::string FormatLongTime(double dateTime) {
  return FormatUserDateTime(DecodeDateTime(dateTime), UserFormat::LongTime);
}

std::string DateTimeToStr(double dateTime) {
  const DateTimeParts parts = DecodeDateTime(dateTime);
  std::string text = FormatShortDate(dateTime);
  // The test uses the rounded parts, so a value that rounds to midnight at millisecond precision
  // also loses its time.
  if (parts.Hour != 0 || parts.Minute != 0 || parts.Second != 0 || parts.Millisecond != 0) {
    text += ' ';
    text += FormatLongTime(dateTime);
  }
  return text;
}

std::string FormatTimeStamp(double dateTime) {
  const DateTimeParts parts = DecodeDateTime(dateTime);
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", parts.Hour, parts.Minute, parts.Second,
                parts.Millisecond);
  return text;
}

std::string FormatIsoDateTime(double dateTime) {
  const DateTimeParts parts = DecodeDateTime(dateTime);
  // A four-digit year takes 19 characters; even the longest int year needs only 26. Milliseconds
  // are dropped, not rounded into the seconds.
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", parts.Year, parts.Month,
                parts.Day, parts.Hour, parts.Minute, parts.Second);
  return text;
}

}  // namespace morvex
