#include "platform/clock_system.h"

#include <langinfo.h>
#include <locale.h>
#include <time.h>

namespace morvex {

namespace {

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

// Days since 1970-01-01 of the date of `parts`.
int64_t UnixDay(int year, int month, int day) {
  DateTimeParts date;
  date.Year = year;
  date.Month = month;
  date.Day = day;
  constexpr int64_t kUnixEpochDay = 25569;  // 1899-12-30 to 1970-01-01
  // Midnight of a day is a whole number of days, exactly.
  return static_cast<int64_t>(EncodeDateTime(date)) - kUnixEpochDay;
}

}  // namespace

uint64_t MonotonicMilliseconds() {
  // The coarse clock is read without the time-stamp counter, a third of the
  // cost; its step (a scheduler tick, 1-4 ms) is finer than anything ticks
  // are used for (progress at most every 250 ms, elapsed seconds), and a
  // list build reads it twice a file.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void RealTime(int64_t& seconds, int32_t& nanoseconds) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  seconds = now.tv_sec;
  nanoseconds = static_cast<int32_t>(now.tv_nsec);
}

int64_t LocalUtcOffset(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm parts{};
  return localtime_r(&t, &parts) != nullptr ? parts.tm_gmtoff : 0;
}

std::string FormatUserDateTime(const DateTimeParts& parts, UserFormat format) {
  tm t{};
  t.tm_year = parts.Year - 1900;
  t.tm_mon = parts.Month - 1;
  t.tm_mday = parts.Day;
  t.tm_hour = parts.Hour;
  t.tm_min = parts.Minute;
  t.tm_sec = parts.Second;
  const int64_t days = UnixDay(parts.Year, parts.Month, parts.Day);
  t.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday.
  t.tm_yday = static_cast<int>(days - UnixDay(parts.Year, 1, 1));
  t.tm_isdst = -1;
  const nl_item item = format == UserFormat::ShortDate ? D_FMT : T_FMT;
  const locale_t locale = UserTimeLocale();
  const char* pattern = locale ? nl_langinfo_l(item, locale) : nullptr;
  if (pattern == nullptr || *pattern == '\0') pattern = item == D_FMT ? "%m/%d/%y" : "%H:%M:%S";
  char buffer[256];
  const size_t length = locale ? strftime_l(buffer, sizeof buffer, pattern, &t, locale)
                               : strftime(buffer, sizeof buffer, pattern, &t);
  return std::string(buffer, length);
}

std::string UserDecimalSeparator() {
  const locale_t user = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
  if (user == static_cast<locale_t>(0)) return {};
  std::string radix = nl_langinfo_l(RADIXCHAR, user);
  freelocale(user);
  return radix;
}

}  // namespace morvex
