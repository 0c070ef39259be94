// What clock.cpp asks of the system: the clocks, the local time offset and
// the user's date and time formats. POSIX here (clock_system.cpp), Win32 in
// win32/clock_system.cpp. Any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/clock.h"

namespace morvex {

// Milliseconds of a clock that never goes back, from an arbitrary start.
[[nodiscard]] uint64_t MonotonicMilliseconds();

// The wall clock: seconds since 1970-01-01 UTC and nanoseconds.
void RealTime(int64_t& seconds, int32_t& nanoseconds);

// Seconds east of UTC of the local time at that instant (daylight saving
// time included); 0 when the system cannot tell.
[[nodiscard]] int64_t LocalUtcOffset(int64_t seconds);

enum class UserFormat { ShortDate, LongTime };

// A date or a time in the user's format.
[[nodiscard]] std::string FormatUserDateTime(const DateTimeParts& parts, UserFormat format);

}  // namespace morvex
