#include "platform/decimal_text.h"

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>

#include <cerrno>
#include <cmath>

namespace morvex {

namespace {

// The C library's readers and writers in the C locale, which the thread
// takes on for the one call. The C++ library's own (from_chars, to_chars)
// would bring the maths library into the program, one more library to load
// at every start, for the rounding mode they look at.
locale_t CLocale() {
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The syntax of ParseDecimal; the C reader alone would also take blanks, a
// "+", hexadecimal numbers and the names of infinity.
bool WellFormed(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  if (i < n && text[i] == '-') ++i;
  size_t digits = 0;
  while (i < n && IsDigit(text[i])) ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && IsDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponent = 0;
    while (i < n && IsDigit(text[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == n;
}

}  // namespace

std::optional<double> ParseDecimal(std::string_view text) {
  if (!WellFormed(text)) return std::nullopt;
  const locale_t c = CLocale();
  if (c == static_cast<locale_t>(nullptr)) return std::nullopt;
  const std::string copy(text);
  errno = 0;
  const double value = ::strtod_l(copy.c_str(), nullptr, c);
  // Beyond the largest double, or too small for even the least one: not the
  // number written.
  if (!std::isfinite(value) || (errno == ERANGE && value == 0)) return std::nullopt;
  return value;
}

std::string FormatFixed(double value, int decimals) {
  const locale_t c = CLocale();
  const locale_t before = c != static_cast<locale_t>(nullptr) ? ::uselocale(c) : nullptr;
  const int length = ::snprintf(nullptr, 0, "%.*f", decimals, value);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) ::snprintf(text.data(), text.size() + 1, "%.*f", decimals, value);
  if (before != static_cast<locale_t>(nullptr)) ::uselocale(before);
  return text;
}

}  // namespace morvex
