/*
 * Checks that a delimited field can be read, skipped and written, and that a shortcut judges
 * rightly whether a first field can go without quotes. Reading moves a cursor through the text;
 * skipping runs beside it on a copy and must stop at the same place. Writing is then the measure
 * for the shortcut: a field that comes out unchanged is plain.
 */
#include "hashlist/csv_field.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace morvex {
namespace {

TEST(CSVFieldTest, ReadFields) {
  struct Case {
    std::string_view text;
    std::vector<std::string> fields;  // "<none>" marks a no-field answer
  };
  const std::vector<Case> cases = {
      {"a;b;c", {"a", "b", "c", "<none>"}},
      {"\"x;y\";z", {"x;y", "z", "<none>"}},
      {"\"a\"\"b\";", {"a\"b", "<none>"}},
      {"\r\n;x", {"<none>", "", "x", "<none>"}},
      {"\x01\x02"
       "a\x03;b",
       {"a", "b", "<none>"}},
      {" a b ;c", {" a b ", "c", "<none>"}},
      {"\"unterminated", {"unterminated", "<none>"}},
      {"\"\"", {"", "<none>"}},
      {"\"\"\"\"", {"\"", "<none>"}},
      {std::string_view("a\0b", 3), {"a", "<none>"}},
      {"", {"<none>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    std::string_view cursor = c.text;
    std::vector<std::string> got;
    for (int guard = 0; guard < 10; ++guard) {
      std::string v;
      std::string_view skipCursor = cursor;
      const bool none = ReadCSVField(cursor, ';', v);
      EXPECT_EQ(SkipCSVField(skipCursor, ';'), none);
      EXPECT_EQ(skipCursor.size(), cursor.size());
      got.push_back(none ? "<none>" : v);
      // A line end also answers "no field" with more text behind it, so the loop ends only at the
      // end of the text or at a zero byte. "\r\n;x" answers none, then "", "x" and none.
      if (none && (cursor.empty() || cursor[0] == '\0')) break;
    }
    EXPECT_EQ(got, c.fields);
  }
}

TEST(CSVFieldTest, AppendQuotesWhereReadingNeedsIt) {
  struct Case {
    std::string_view start, field, line;
  };
  static constexpr std::array<Case, 8> cases = {{
      {"", "plain", "plain"},
      {"", "", "\"\""},
      {"", "id", "\"id\""},
      {"x", "ID", "x;ID"},  // only a first field "ID" is quoted
      {"x", "", "x;"},
      {"", "a;b", "\"a;b\""},
      {"", "say \"hi\"", "\"say \"\"hi\"\"\""},
      {"", "line\nbreak", "\"line\nbreak\""},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field));
    // With an empty start the field is the first on its line. An empty one is then written as a
    // pair of quotes, since an empty line reads back as no field.
    std::string line(c.start);
    AppendCSVField(line, c.field, ';');
    EXPECT_EQ(line, c.line);
  }
}

// A row's name is made of its directory and its own name without joining
// them: the two parts must be judged as the field they make, for every place
// the field could be split.
TEST(CSVFieldTest, FirstFieldPlainJudgesTheJoinedParts) {
  static constexpr std::array<std::string_view, 12> fields = {
      "dir\\file.txt", "",          "ID",      "iD",
      "IDx",           "xID",       "I",       "a;b",
      "say \"hi\"",    "tab\there", "dir\\;x", "\xC3\xA9t\xC3\xA9"};
  for (const std::string_view field : fields) {
    std::string whole;
    AppendCSVField(whole, field, ';');
    const bool plain = whole == field;
    // The cut may equal the length, so either part can be empty: "ID" is also judged as "I" and
    // "D".
    for (size_t cut = 0; cut <= field.size(); ++cut) {
      SCOPED_TRACE(std::string(field) + " cut at " + std::to_string(cut));
      EXPECT_EQ(CSVFirstFieldPlain(field.substr(0, cut), field.substr(cut), ';'), plain);
    }
  }
}

}  // namespace
}  // namespace morvex
