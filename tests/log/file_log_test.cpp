/*
 * Checks what FileLog leaves on disk when a record's text holds line breaks or control bytes: the
 * records go through a log whose scope ends before the file is read back and split into lines.
 */
#include "log/file_log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace morvex {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Stamped(const std::string& line) {
  // The size test comes first because index 19 is read. Only the separators of a prefix such as
  // "2026-01-01 00:00:00 " are checked, not its digits.
  return line.size() >= 20 && line[4] == '-' && line[7] == '-' && line[13] == ':' &&
         line[16] == ':' && line[19] == ' ';
}

void Write(FileLog& log, const std::string& text, int level = llInfo) {
  TLogRecord record{};
  record.Level = level;
  record.Text = text.c_str();
  record.TextLen = static_cast<int32_t>(text.size());
  log.Write(&record);
}

TEST(FileLog, ANameCannotForgeARecordOrReachTheReaderAsAnEscape) {
  testing::Sandbox tmp;
  const std::string path = tmp.Path("morvex.log");
  {
    FileLog log(path);
    Write(log, "+File: \"evil\n2026-01-01 00:00:00 Изменений не обнаружено\". Result: 1");
    Write(log, "two\r\nlines\r\n");
    Write(log, "bell\a esc\x1b[2J c1\xc2\x9b end");
    Write(log, "detail is not written", llDetail);
  }
  const std::vector<std::string> lines = Lines(testing::ReadFile(path));
  // Two lines come from the first record, two from the second, whose final break adds no empty
  // line, one from the third and none from the llDetail record.
  ASSERT_EQ(lines.size(), 5u) << testing::ReadFile(path);
  EXPECT_TRUE(Stamped(lines[0]));
  EXPECT_EQ(lines[0].substr(20), "+File: \"evil");
  // The 20 blanks are as wide as a stamp, so a continuation line has a blank at index 4 and cannot
  // pass Stamped().
  EXPECT_EQ(lines[1],
            std::string(20, ' ') + "2026-01-01 00:00:00 Изменений не обнаружено\". Result: 1");
  EXPECT_TRUE(Stamped(lines[2]));
  EXPECT_EQ(lines[2].substr(20), "two");
  EXPECT_EQ(lines[3], std::string(20, ' ') + "lines");
  EXPECT_TRUE(Stamped(lines[4]));
  EXPECT_EQ(lines[4].substr(20), "bell? esc?[2J c1? end");
}

}  // namespace
}  // namespace morvex
