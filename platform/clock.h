// Time for the program: a 32-bit millisecond tick count for throttling and
// elapsed times, and local date-times as OLE dates (days since 1899-12-30
// 00:00 local time, the fraction being the time of day), the value the log
// records and the main window's texts use. Texts follow the user's locale
// (LC_TIME from the environment) without changing the process locale.
// Any thread; the tick source override is for tests and is not synchronised.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace morvex {

// Milliseconds since an arbitrary start (CLOCK_MONOTONIC_COARSE: it moves
// in steps of a scheduler tick, 1-4 ms), truncated to 32 bits: it wraps
// after about 49.7 days, so compare ticks by unsigned difference.
[[nodiscard]] uint32_t GetTickCount();

// Replaces the source of GetTickCount (nullptr: the real clock) and returns
// the previous override. For tests of throttling code.
using TickSource = uint32_t (*)();
TickSource SetTickSource(TickSource source);

// The current local date and time as an OLE date.
[[nodiscard]] double Now();

// A point in time (seconds since 1970-01-01 UTC plus nanoseconds) as an OLE
// date, in local time when `toLocal`, else in UTC.
[[nodiscard]] double UnixTimeToDateTime(int64_t seconds, int32_t nanoseconds, bool toLocal);

// The parts of an OLE date. Dates before 1899-12-30 follow the OLE rule: the
// integer part counts days backwards, the fraction is still the time of day.
struct DateTimeParts {
  int Year = 1899;
  int Month = 12;
  int Day = 30;
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  int Millisecond = 0;
};
[[nodiscard]] DateTimeParts DecodeDateTime(double dateTime);
[[nodiscard]] double EncodeDateTime(const DateTimeParts& parts);

// The date in the user's short date format (nl_langinfo D_FMT of the
// environment's LC_TIME).
[[nodiscard]] std::string FormatShortDate(double dateTime);
// The time in the user's long time format (T_FMT).
[[nodiscard]] std::string FormatLongTime(double dateTime);
// Short date, a blank and long time; the time is left out when it is exactly
// midnight. The start line of the log and the list information use this.
[[nodiscard]] std::string DateTimeToStr(double dateTime);
// The decimal separator of the user's numbers (LC_NUMERIC of the
// environment; the user's settings on Windows); "" when unknown.
[[nodiscard]] std::string UserDecimalSeparator();

// "hh:nn:ss.zzz", 24-hour, zero-padded: the log pane's time stamp.
[[nodiscard]] std::string FormatTimeStamp(double dateTime);
// "yyyy-mm-dd hh:nn:ss", 24-hour, zero-padded: the stamp of log file lines.
[[nodiscard]] std::string FormatIsoDateTime(double dateTime);

}  // namespace morvex
