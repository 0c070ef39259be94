#include "base/string_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvex {
namespace {

TEST(StringListTest, SettingsRules) {
  StringList s{"plain line", "Dir=C:\\a", "list=one=two", "dir=second", "=novalue"};
  EXPECT_EQ(s.Value("DIR"), "C:\\a");     // first match, any case
  EXPECT_EQ(s.Value("list"), "one=two");  // after the first "=" only
  EXPECT_EQ(s.Value("plain line"), "");   // a line without "=" has no name
  EXPECT_EQ(s.Value(""), "novalue");
  EXPECT_EQ(s.IndexOfName("missing"), -1);
  EXPECT_EQ(s.Name(2), "list");
  EXPECT_EQ(s.ValueFromIndex(2), "one=two");
  EXPECT_EQ(s.Name(0), "");

  s.SetValue("dIr", "/new");  // replaced in place, spelling of the key given
  EXPECT_EQ(s[1], "dIr=/new");
  EXPECT_EQ(s[3], "dir=second");
  s.SetValue("fresh", "1");  // appended
  EXPECT_EQ(s[s.Count() - 1], "fresh=1");
  s.SetValue("DIR", "");  // deletes the first match only
  EXPECT_EQ(s.Value("dir"), "second");
  s.SetValue("absent", "");  // nothing to delete
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{"plain line", "list=one=two", "dir=second",
                                                 "=novalue", "fresh=1"}));
}

TEST(StringListTest, TextSplitsEveryLineBreakAndStopsAtZero) {
  struct Case {
    std::string_view text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb\rc\r\n\r\nd", {"a", "b", "c", "", "d"}},
      {"a\r\r\n", {"a", ""}},
      {"\n", {""}},
      {std::string_view("a\r\nb\0c\r\n", 8), {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    StringList s;
    s.SetText(c.text);
    EXPECT_EQ(s.Lines(), c.lines);
  }
  StringList s{"x", "", "y"};
  EXPECT_EQ(s.Text(), "x\r\n\r\ny\r\n");
  EXPECT_EQ(StringList{}.Text(), "");
}

TEST(StringListTest, IndexOfAndSortIgnoreCase) {
  StringList s{"b", "A", "c", "a"};
  EXPECT_EQ(s.IndexOf("a"), 1);
  s.Sort();
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{"A", "a", "b", "c"}));
}

// IsLineText says whether a text comes back unchanged from SetText and Text,
// for chosen texts and for every text of up to six bytes drawn from CR, LF,
// a letter and a zero byte.
TEST(StringListTest, LineTextIsWhatComesBackUnchanged) {
  auto roundTrip = [](std::string_view t) {
    StringList l;
    l.SetText(t);
    return l.Text() == t;
  };
  struct Case {
    std::string text;
    bool line;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"a\r\n", true},
      {"a\r\n\r\nb\r\n", true},
      {"a", false},
      {"a\n", false},
      {"a\r", false},
      {"\n\r\n", false},
      {"a\r\rb\r\n", false},
      {"\r\n\r\n", true},
      {"a\r\nb", false},
      {"x\r\n\n", false},
      {"\r\r\n\n", false},
      {std::string("a\0\r\n", 4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(IsLineText(c.text), c.line);
    EXPECT_EQ(roundTrip(c.text), c.line);
  }
  const char alphabet[] = {'\r', '\n', 'a', '\0'};
  for (int len = 0; len <= 6; ++len) {
    int total = 1;
    for (int k = 0; k < len; ++k) total *= 4;
    for (int code = 0; code < total; ++code) {
      std::string t;
      for (int k = 0, c = code; k < len; ++k, c /= 4) t += alphabet[c % 4];
      ASSERT_EQ(IsLineText(t), roundTrip(t)) << ::testing::PrintToString(t);
    }
  }
}

}  // namespace
}  // namespace morvex
