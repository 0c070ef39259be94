// Decimal numbers of settings files: the exact syntax taken, the nearest
// double read, the exact value rounded when written, and "." as the point
// under a locale whose point is a comma.
#include "platform/decimal_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <string>

#include "tests/support/comma_locale.h"

namespace morvex {
namespace {

TEST(DecimalTextTest, ParsesTheWholeTextOrNothing) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"1.5", 1.5},
      {"0", 0.0},
      {"-2", -2.0},
      {"1.", 1.0},
      {".25", 0.25},
      {"007", 7.0},
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {"2.5e+1", 25.0},
      {"0.1", 0.1},
      // Correctly rounded: the digits of 0.1's double and beyond it, and a
      // tie between two doubles that goes to the even one.
      {"0.1000000000000000055511151231257827", 0.1},
      {"9007199254740993", 9007199254740992.0},
      {"", std::nullopt},
      {".", std::nullopt},
      {"-", std::nullopt},
      {"1,5", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"--1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.5days", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"e5", std::nullopt},
      {"0x10", std::nullopt},
      {"inf", std::nullopt},
      {"-infinity", std::nullopt},
      {"nan", std::nullopt},
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"1e-400", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<double> value = ParseDecimal(c.text);
    EXPECT_EQ(value, c.value);
  }
}

TEST(DecimalTextTest, FormatsTheExactValueRounded) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  };
  const Case cases[] = {
      {1.5, 2, "1.50"},
      {0.0, 2, "0.00"},
      {36.0, 2, "36.00"},
      // Exact ties go to the even digit; 1.005 and 2.675 lie below their
      // ties in binary.
      {0.125, 2, "0.12"},
      {0.375, 2, "0.38"},
      {1.005, 2, "1.00"},
      {2.675, 2, "2.67"},
      {-1.25, 1, "-1.2"},
      {0.5, 0, "0"},
      {123456789.0, 2, "123456789.00"},
      {1e21, 0, "1000000000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatFixed(c.value, c.decimals), c.text);
  }
}

TEST(DecimalTextTest, PointUnderACommaLocale) {
  const char* chosen = testing::SetCommaNumericLocale();
  if (!chosen) {
    GTEST_SKIP() << "no locale with a decimal comma installed (scripts/setup.sh makes ru_RU.UTF-8)";
  }
  const std::string text = FormatFixed(1.5, 2);
  const std::optional<double> point = ParseDecimal("1.5");
  const std::optional<double> comma = ParseDecimal("1,5");
  // The thread's locale is the process's again afterwards.
  const std::string after(std::localeconv()->decimal_point);
  std::setlocale(LC_NUMERIC, "C");
  EXPECT_EQ(text, "1.50");
  EXPECT_EQ(point, std::optional<double>(1.5));
  EXPECT_EQ(comma, std::nullopt);
  EXPECT_EQ(after, ",");
}

}  // namespace
}  // namespace morvex
