/*
 * Pins down the text helpers, mostly by tables of inputs and expected results: walking tokens,
 * formatting sizes, folding and comparing UTF-8 names, encoding, splitting, trimming and parsing
 * integers. Name comparison is checked by a table and by random names, both times against
 * ReferenceCompare, a plain walk over both names. The random names come from a fixed seed, so a
 * failure can be repeated. One test changes the numeric locale of the whole process and puts "C"
 * back before it checks its result.
 */
#include "base/text_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <random>
#include <string>
#include <vector>

#include "tests/support/comma_locale.h"

namespace morvex {
namespace {

std::vector<std::string> Tokens(std::string_view s, char sep) {
  std::vector<std::string> out;
  // Positions count from 1. After a call the position is that of the separator that ended the
  // token, or one past the end of the text: "a;" gives "a" with position 2, then "" with position
  // 3, and the loop stops.
  int pos = 1;
  while (pos <= static_cast<int>(s.size())) out.push_back(NextToken(s, pos, sep));
  return out;
}

TEST(NextTokenTest, WalksItemsFromPositionOne) {
  struct Case {
    std::string_view text;
    char sep;
    std::vector<std::string> tokens;
  };
  // A separator at position 1 is passed over like one that ended a token, so ";a" yields a single
  // item, while "a;" yields two.
  const std::vector<Case> cases = {
      {"a;;b", ';', {"a", "", "b"}},
      {";a", ';', {"a"}},
      {"1234,30", ',', {"1234", "30"}},
      {"a;", ';', {"a", ""}},
      {";;", ';', {"", ""}},
      {"", ';', {}},
      {" a ; b", ';', {" a ", " b"}},
      {"*.txt; *.doc", ';', {"*.txt", " *.doc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(Tokens(c.text, c.sep), c.tokens);
  }
}

TEST(NextTokenTest, PositionZeroDoesNotPassTheFirstSeparator) {
  int pos = 0;
  // The old content shows that an empty token overwrites the string and is not merely skipped.
  std::string token = "stale";
  NextToken(";a", pos, ';', token);
  EXPECT_EQ(token, "");
  EXPECT_EQ(pos, 1);
  NextToken(";a", pos, ';', token);
  EXPECT_EQ(token, "a");
  EXPECT_EQ(pos, 3);
  // A negative position reads from the first character, as 0 does; 2 is the place of the comma.
  pos = -5;
  NextToken("x,y", pos, ',', token);
  EXPECT_EQ(token, "x");
  EXPECT_EQ(pos, 2);
}

TEST(FormatSizeTest, Table) {
  struct Case {
    int64_t value;
    int decimals;
    std::string_view text;
  };
  // Small sizes take a larger unit where the division is exact: 2048 is "2 kb", but 1536 stays in
  // bytes. 9728000 is 9500 kb, or 9.277 mb, and prints as "9.3 mb". 10000000 stays in bytes when
  // no decimals are allowed, and so does its negative. There is no unit above gb here, hence "5120
  // gb".
  static constexpr std::array<Case, 14> cases = {{
      {0, 1, "0"},
      {1023, 1, "1023"},
      {1536, 1, "1536"},
      {2048, 1, "2 kb"},
      {1048576, 1, "1 mb"},
      {9728000, 1, "9.3 mb"},
      {10000000, 1, "9.5 mb"},
      {10000000, 0, "10000000"},
      {3221225472LL, 1, "3 gb"},
      {5LL << 40, 1, "5120 gb"},
      {-2048, 1, "-2 kb"},
      {-10000000, 1, "-10000000"},
      {9500 * 1024 + 1, 2, "9.28 mb"},
      {10240000, 3, "9.766 mb"},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(FormatSize(c.value, c.decimals), c.text);
  }
}

TEST(FormatSizeTest, RoundsHalvesUpAndDropsTrailingZeros) {
  // 10.25 mb is exact in binary: printf-style rounding would give 10.2.
  EXPECT_EQ(FormatSize(10747904, 1), "10.3 mb");
  // 9.5 * 1024 kb: the fraction .50 loses its trailing zero.
  EXPECT_EQ(FormatSize(9961472, 2), "9.5 mb");
}

TEST(FormatSizeTest, PointUnderACommaLocale) {
  const char* chosen = testing::SetCommaNumericLocale();
  if (!chosen) {
    GTEST_SKIP() << "no locale with a decimal comma installed (scripts/setup.sh makes ru_RU.UTF-8)";
  }
  const std::string text = FormatSize(10000000, 1);
  // The locale goes back before the check, so a failure cannot leave a decimal comma to the tests
  // that follow.
  std::setlocale(LC_NUMERIC, "C");
  EXPECT_EQ(text, "9.5 mb");
}

// The unit sequence compared one unit at a time: the definition the fast
// paths of CompareNames must agree with.
int ReferenceCompare(std::string_view a, std::string_view b) {
  // The two indexes can drift apart, since letters that fold alike may differ in length: KELVIN
  // SIGN takes three bytes and "k" one.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t ca = NextFoldedUnit(a, i);
    const char32_t cb = NextFoldedUnit(b, j);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  // At least one name is used up here. The one with units left is the greater; if both are used
  // up, the result is 0.
  return (i < a.size()) - (j < b.size());
}

// Reduces a result to -1, 0 or 1, so that CompareNames is held to the sign and not to a certain
// magnitude.
int Sign(int v) {
  return (v > 0) - (v < 0);
}

TEST(CompareNamesTest, Table) {
  struct Case {
    std::string_view a, b;
    int sign;
  };
  // Folding goes to lower case, and that decides some orders: "_" is 0x5F, below "b" at 0x62 but
  // above "B" at 0x42, so "a_b" comes before "aB".
  const std::vector<Case> cases = {
      {"abc", "ABC", 0},
      {"a", "b", -1},
      {"", "", 0},
      {"", "a", -1},
      {"sub\\A.TXT", "SUB\\a.txt", 0},
      {"a_b", "aB", -1},                              // "_" sorts before letters
      {"Файл.txt", "ФАЙЛ.TXT", 0},                    // Cyrillic
      {"Ärger", "ärger", 0},                          // Latin-1 range
      {"\xE2\x84\xAA", "k", 0},                       // KELVIN SIGN folds to k
      {"\xE1\xBA\x9E", "\xC3\x9F", 0},                // capital sharp s
      {"straße", "STRASSE", 1},                       // simple folding: no expansion
      {"\xCE\xA3", "\xCF\x82", 0},                    // sigma, final sigma
      {"I", "\xC4\xB0", -1},                          // dotted capital I folds to itself
      {"\xC3", "\xC3\xA9", 1},                        // an unfinished sequence: a byte, after é
      {"\xE9", "\xC3\xA9", 1},                        // Latin-1 byte is not é
      {"\xFF", "\xFE", 1},                            // invalid bytes as themselves
      {"abcdefgh\xC3\xA4x", "abcdefgh\xC3\x84X", 0},  // mismatch inside a word-sized run
      {"abcdefghij", "abcdefgh", 1},
      {"\xED\xA0\x80", "\xED\xA0\x81", -1},  // encoded surrogates are bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
    EXPECT_EQ(Sign(CompareNames(c.a, c.b)), c.sign);
    // Swapping the arguments must flip the sign, which sorting relies on.
    EXPECT_EQ(Sign(CompareNames(c.b, c.a)), -c.sign);
    EXPECT_EQ(Sign(ReferenceCompare(c.a, c.b)), c.sign);
    EXPECT_EQ(SameNames(c.a, c.b), c.sign == 0);
  }
}

TEST(CompareNamesTest, FastPathsAgreeWithUnitByUnitDefinition) {
  // Alphabet chosen to hit every path: ASCII of both cases, multi-byte
  // letters, a sign folding to ASCII, lone lead and continuation bytes.
  static constexpr std::array<std::string_view, 12> pieces = {
      "a",  "A",        "z",        "_",
      "\\", "\xC3\xA4", "\xC3\x84", "\xE2\x84\xAA",
      "k",  "\xC3",     "\xA4",     "\xF0\x9F\x98\x80"};
  std::mt19937 rng(12345);
  // Shared prefixes of every length up to two words, so that the first
  // difference falls at every place of a word and on both sides of a word's
  // end.
  auto make = [&](size_t shared) {
    std::string s = std::string("common\\prefix\\").substr(0, shared);
    // Zero to five pieces follow the prefix, so one name may be just the beginning of the other.
    const int n = static_cast<int>(rng() % 6);
    for (int k = 0; k < n; ++k) s += pieces[rng() % pieces.size()];
    return s;
  };
  std::vector<std::string> names;
  for (int k = 0; k < 3000; ++k) {
    // The common text is 14 bytes long, so the remainders 0 to 14 reach every prefix of it, the
    // empty one included.
    const size_t shared = rng() % 15;
    const std::string a = make(shared);
    const std::string b = make(shared);
    ASSERT_EQ(Sign(CompareNames(a, b)), Sign(ReferenceCompare(a, b))) << a << " | " << b;
    names.push_back(a);
  }
  // A sort with the comparison must be a consistent order.
  std::sort(names.begin(), names.end(), NameLess{});
  // Neighbours may be equal after folding, so the check is "not greater". The reference judges the
  // order, not the comparison that did the sorting.
  for (size_t k = 1; k < names.size(); ++k)
    ASSERT_LE(ReferenceCompare(names[k - 1], names[k]), 0) << k;
}

TEST(FoldCodePointTest, KnownFolds) {
  struct Case {
    char32_t from, to;
  };
  // A code point without a simple fold comes back unchanged, as "_" and 0x10FFFF do; 0x10400 needs
  // more than 16 bits.
  static constexpr std::array<Case, 10> cases = {{
      {U'A', U'a'},
      {U'a', U'a'},
      {U'_', U'_'},
      {0x00C4, 0x00E4},
      {0x042F, 0x044F},  // Я
      {0x0401, 0x0451},  // Ё
      {0x2126, 0x03C9},  // OHM SIGN
      {0x0130, 0x0130},  // only a special Turkic or expanding fold
      {0x10400, 0x10428},
      {0x10FFFF, 0x10FFFF},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.from));
    EXPECT_EQ(FoldCodePoint(c.from), c.to);
  }
}

// The encoder at every length boundary, checked against known bytes and
// read back by the name reader.
TEST(EncodeUtf8Test, BoundariesRoundTrip) {
  struct Case {
    char32_t code;
    std::string_view bytes;
  };
  // Rows stand on both sides of each change in length: 0x7F is the last code point of one byte,
  // 0x7FF of two and 0xFFFF of three.
  static constexpr std::array<Case, 8> cases = {{
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.code));
    // The "x" shows that EncodeUtf8 appends; the new bytes therefore start at offset 1.
    std::string out = "x";
    EncodeUtf8(out, c.code);
    EXPECT_EQ(out.substr(1), c.bytes);
    size_t pos = 1;
    EXPECT_EQ(NextNameUnit(out, pos), c.code);
    EXPECT_EQ(pos, out.size());
  }
}

TEST(TextRoutinesTest, SplittingAndValues) {
  std::string left, right;
  EXPECT_TRUE(SplitAt("key=a=b", left, right, "="));
  EXPECT_EQ(left, "key");
  EXPECT_EQ(right, "a=b");
  // Without a separator the whole text goes to the left part, and the right part, still "a=b" from
  // the call before, is emptied.
  EXPECT_FALSE(SplitAt("plain", left, right, "="));
  EXPECT_EQ(left, "plain");
  EXPECT_EQ(right, "");
  EXPECT_TRUE(SplitAtTrimmed(" host \t: 211\r\n", left, right, ":"));
  EXPECT_EQ(left, "host");
  EXPECT_EQ(right, "211");

  EXPECT_EQ(ValueAfterEquals("a=b=c", false), "b=c");
  EXPECT_EQ(ValueAfterEquals("abc", false), "");
  // The flag matters when there is no "=": the whole text is returned instead of nothing. "abc="
  // has one, so its empty value stands.
  EXPECT_EQ(ValueAfterEquals("abc", true), "abc");
  EXPECT_EQ(ValueAfterEquals("abc=", true), "");

  std::string dest;
  AppendWithSep(dest, "x", ", ");
  EXPECT_EQ(dest, "x");
  // The separator depends on dest alone, so an empty item still adds one.
  AppendWithSep(dest, "", ", ");
  EXPECT_EQ(dest, "x, ");
  AppendWithSep(dest, "y", ", ");
  EXPECT_EQ(dest, "x, , y");

  EXPECT_EQ(IfThenStr(true, "a", "b"), "a");
  EXPECT_EQ(IfThenStr(false, "a", "b"), "b");
  EXPECT_EQ(DefaultIfEmpty("", "d"), "d");
  EXPECT_EQ(DefaultIfEmpty("s", "d"), "s");
}

TEST(TextRoutinesTest, PrefixesAndLookups) {
  EXPECT_TRUE(StartsText("; $Dir=x", "; $dir"));
  EXPECT_TRUE(StartsText("abc", ""));
  EXPECT_FALSE(StartsText("ab", "abc"));
  EXPECT_FALSE(StartsText("Äb", "äb"));  // only a-z ignore case here
  EXPECT_EQ(IndexOfText("RESUME", {"sync", "resume", "run"}), 1);
  // Unlike StartsText above, this lookup also ignores case outside ASCII.
  EXPECT_EQ(IndexOfText("ЗАПУСК", {"запуск"}), 0);
  EXPECT_EQ(IndexOfText("syn", {"sync", "resume"}), -1);
  const std::vector<std::string> items = {"a", "B"};
  EXPECT_EQ(IndexOfText("b", items), 1);
  EXPECT_TRUE(SameTextLocale("Morvex.INI", "morvex.ini"));
  EXPECT_FALSE(SameTextLocale("morvex.ini", "morvex.in"));
}

TEST(TextRoutinesTest, CharacterSets) {
  EXPECT_EQ(ReplaceChars("9,5", ",", '.'), "9.5");
  // A zero replacement character removes the matches instead of writing zero bytes.
  EXPECT_EQ(ReplaceChars("a-b_c", "-_", '\0'), "abc");
  EXPECT_EQ(ReplaceChars("", "x", 'y'), "");

  std::string_view cursor = "  host:211";
  std::string token;
  // With false the scan takes characters while they are in the set, with true until one of them is
  // met. The cursor moves past what was taken, so the second scan for ":" stands on it already and
  // gives an empty token.
  ScanCharSet(cursor, " ", false, token);
  EXPECT_EQ(token, "  ");
  ScanCharSet(cursor, ":", true, token);
  EXPECT_EQ(token, "host");
  EXPECT_EQ(cursor, ":211");
  ScanCharSet(cursor, ":", true, token);
  EXPECT_EQ(token, "");
  ScanCharSet(cursor, "0123456789:", false, token);
  EXPECT_EQ(token, ":211");
  EXPECT_TRUE(cursor.empty());
  ScanCharSet(cursor, "x", true, token);  // never passes the end
  EXPECT_EQ(token, "");

  EXPECT_EQ(Trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimLeft("  a "), "a ");
  EXPECT_EQ(TrimRight("  a \x01"), "  a");
}

TEST(TextRoutinesTest, StrictIntegers) {
  struct Case {
    std::string_view text;
    bool ok;
    int32_t value;
  };
  // The whole text must be a number within 32 bits: 2147483648 is one too many and is refused, not
  // wrapped.
  static constexpr std::array<Case, 9> cases = {{
      {"0", true, 0},
      {"2", true, 2},
      {"-7", true, -7},
      {"+5", true, 5},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},
      {"", false, 0},
      {"1x", false, 0},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    int32_t v = 0;
    EXPECT_EQ(TryStrToInt(c.text, v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
    // No valid row has the value -1, so this default can only mean a refusal.
    EXPECT_EQ(StrToIntDef(c.text, -1), c.ok ? c.value : -1);
  }
  EXPECT_EQ(Format("%s: %d", "line", 42), "line: 42");
}

}  // namespace
}  // namespace morvex
