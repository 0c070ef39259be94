// Decimal numbers in settings files, spelt with "." as the decimal point
// whatever the process locale: the window's toolkit takes the locale from the
// environment, and a descriptor must read the same on every machine. POSIX
// here (decimal_text.cpp), Win32 in win32/decimal_text.cpp. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvex {

// The whole of `text` as a finite number: an optional "-", digits with at
// most one "." among or around them (at least one digit), then optionally an
// exponent ("e" or "E", an optional sign, digits). Nothing else, not even a
// blank or a "+" in front; nullopt for any other text and for a value beyond
// the range of a double. The nearest double, as every correct reader gives.
[[nodiscard]] std::optional<double> ParseDecimal(std::string_view text);

// `value` with exactly `decimals` digits after a "." ("1.50" for 1.5 and 2),
// the exact binary value rounded to the nearest, ties to even.
[[nodiscard]] std::string FormatFixed(double value, int decimals);

}  // namespace morvex
