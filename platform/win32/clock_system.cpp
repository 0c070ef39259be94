/*
 * Clock readings, the local zone's offset and the user's date, time and decimal formats, taken
 * from Windows. Times pass through FILETIME counts of 100 ns ticks, shifted by kFileTimeUnixEpoch
 * to and from Unix seconds. Text comes back as UTF-16 and leaves as UTF-8, empty when the system
 * gives none.
 */
#include "platform/clock_system.h"

#include <windows.h>

#include "platform/file_io.h"
#include "platform/win32/fd_handle.h"
#include "platform/win32/wide_text.h"

namespace morvex {

uint64_t MonotonicMilliseconds() {
  return GetTickCount64();
}

void RealTime(int64_t& seconds, int32_t& nanoseconds) {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  const int64_t ticks = FileTimeCount(now) - kFileTimeUnixEpoch;
  seconds = ticks / 10000000;
  // The ticks left over from whole seconds, times 100 ns: 15000000 ticks give 1 s and 500000000
  // ns.
  nanoseconds = static_cast<int32_t>(ticks % 10000000 * 100);
}

int64_t LocalUtcOffset(int64_t seconds) {
  // The zone's rule for that instant, not today's bias: a date in winter
  // keeps its winter offset when it is shown in summer.
  const FILETIME utc = FileTimeOfCount(seconds * 10000000 + kFileTimeUnixEpoch);
  SYSTEMTIME utcParts, localParts;
  if (!FileTimeToSystemTime(&utc, &utcParts) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &utcParts, &localParts)) {
    return 0;
  }
  FILETIME local;
  if (!SystemTimeToFileTime(&localParts, &local)) return 0;
  // The local parts were turned back into a count as if they were UTC, so the difference is the
  // offset, positive east of Greenwich: one hour ahead is 36000000000 ticks, or 3600 s.
  return (FileTimeCount(local) - FileTimeCount(utc)) / 10000000;
}

std::string FormatUserDateTime(const DateTimeParts& parts, UserFormat format) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(parts.Year);
  st.wMonth = static_cast<WORD>(parts.Month);
  st.wDay = static_cast<WORD>(parts.Day);
  st.wHour = static_cast<WORD>(parts.Hour);
  st.wMinute = static_cast<WORD>(parts.Minute);
  st.wSecond = static_cast<WORD>(parts.Second);
  wchar_t buffer[128];
  const int length = format == UserFormat::ShortDate
                         ? GetDateFormatEx(LOCALE_NAME_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr,
                                           buffer, 128, nullptr)
                         : GetTimeFormatEx(LOCALE_NAME_USER_DEFAULT, 0, &st, nullptr, buffer, 128);
  if (length <= 0) return {};
  // The length counts the closing null, which must not reach the text.
  return WideToUtf8(std::wstring_view(buffer, static_cast<size_t>(length - 1)));
}

std::string UserDecimalSeparator() {
  wchar_t separator[8];
  const int length = GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SDECIMAL, separator, 8);
  if (length <= 1) return {};
  return WideToUtf8(std::wstring_view(separator, static_cast<size_t>(length - 1)));
}

}  // namespace morvex
