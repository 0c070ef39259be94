#include "platform/clock.h"

#include <langinfo.h>
#include <locale.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdio>

namespace morvex {

namespace {

std::atomic<TickSource> g_tickSource{nullptr};

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kMsPerDay = 86400000;
// Days from 1899-12-30 to 1970-01-01.
constexpr int64_t kUnixEpochDay = 25569;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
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
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

// OLE date from a day index (relative to 1899-12-30) and the milliseconds of
// that day: before the epoch the integer part counts backwards while the
// fraction stays the time of day.
double MakeDateTime(int64_t day, int64_t msOfDay) {
  const double fraction = static_cast<double>(msOfDay) / static_cast<double>(kMsPerDay);
  return day >= 0 ? static_cast<double>(day) + fraction : static_cast<double>(day) - fraction;
}

// The user's time formats, read once from the environment; the C locale when
// the environment names none that is installed.
locale_t UserTimeLocale() {
  static const locale_t locale = [] {
    locale_t loc = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0))
      loc = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
    return loc;
  }();
  return locale;
}

std::string FormatWith(nl_item item, double dateTime) {
  const DateTimeParts parts = DecodeDateTime(dateTime);
  tm t{};
  t.tm_year = parts.Year - 1900;
  t.tm_mon = parts.Month - 1;
  t.tm_mday = parts.Day;
  t.tm_hour = parts.Hour;
  t.tm_min = parts.Minute;
  t.tm_sec = parts.Second;
  const int64_t days = DaysFromCivil(parts.Year, parts.Month, parts.Day);
  t.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday.
  t.tm_yday = static_cast<int>(days - DaysFromCivil(parts.Year, 1, 1));
  t.tm_isdst = -1;
  const locale_t locale = UserTimeLocale();
  const char* format = locale ? nl_langinfo_l(item, locale) : nullptr;
  if (format == nullptr || *format == '\0') format = item == D_FMT ? "%m/%d/%y" : "%H:%M:%S";
  char buffer[256];
  const size_t length = locale ? strftime_l(buffer, sizeof buffer, format, &t, locale)
                               : strftime(buffer, sizeof buffer, format, &t);
  return std::string(buffer, length);
}

}  // namespace

uint32_t GetTickCount() {
  if (const TickSource source = g_tickSource.load(std::memory_order_relaxed)) return source();
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ms =
      static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

TickSource SetTickSource(TickSource source) {
  return g_tickSource.exchange(source);
}

double Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return UnixTimeToDateTime(now.tv_sec, static_cast<int32_t>(now.tv_nsec), true);
}

double UnixTimeToDateTime(int64_t seconds, int32_t nanoseconds, bool toLocal) {
  int64_t local = seconds;
  if (toLocal) {
    const time_t t = static_cast<time_t>(seconds);
    tm parts{};
    if (localtime_r(&t, &parts) != nullptr) local += parts.tm_gmtoff;
  }
  int64_t day = local / kSecondsPerDay;
  int64_t secondOfDay = local % kSecondsPerDay;
  if (secondOfDay < 0) {
    secondOfDay += kSecondsPerDay;
    --day;
  }
  const int64_t ms = secondOfDay * 1000 + nanoseconds / 1000000;
  return MakeDateTime(day + kUnixEpochDay, ms);
}

DateTimeParts DecodeDateTime(double dateTime) {
  DateTimeParts parts;
  if (!std::isfinite(dateTime)) return parts;
  int64_t day = static_cast<int64_t>(std::trunc(dateTime));
  int64_t ms = std::llround(std::fabs(dateTime - static_cast<double>(day)) * kMsPerDay);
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
  return FormatWith(D_FMT, dateTime);
}

std::string FormatLongTime(double dateTime) {
  return FormatWith(T_FMT, dateTime);
}

std::string DateTimeToStr(double dateTime) {
  const DateTimeParts parts = DecodeDateTime(dateTime);
  std::string text = FormatShortDate(dateTime);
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
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", parts.Year, parts.Month,
                parts.Day, parts.Hour, parts.Minute, parts.Second);
  return text;
}

}  // namespace morvex
