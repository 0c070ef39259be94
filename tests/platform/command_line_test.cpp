/*
 * Checks that splitting a command line and joining arguments undo each other. A table fixes the
 * splitting rules, joined lines must split back to their arguments, and the last test does the
 * same with the running process's own command line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"

namespace morvex {
namespace {

struct SplitCase {
  const char* text;
  std::vector<std::string> arguments;
};

TEST(SplitCommandLine, FollowsBlankAndQuoteRules) {
  const std::vector<SplitCase> cases = {
      {"", {}},
      {"   \t ", {}},
      {"sync C:\\App\\App.ini -wait 1520", {"sync", "C:\\App\\App.ini", "-wait", "1520"}},
      {"  a   b\tc  ", {"a", "b", "c"}},
      {"-run \"C:\\App\\App.exe /updated\"", {"-run", "C:\\App\\App.exe /updated"}},
      {"pre\"fix mid\"dle end", {"prefix middle", "end"}},
      {"\"\" x", {"", "x"}},
      {"a \"\"", {"a", ""}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"\"C:\\Dir\\\" next", {"C:\\Dir\\", "next"}},
      {"\"open to the end", {"open to the end"}},
      {"line1\nline2\r\n", {"line1", "line2"}},
  };
  // Inside quotes a doubled quote stands for one, and a backslash is an ordinary character, so the
  // quote in "C:\Dir\" still closes the argument.
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SplitCommandLine(c.text), c.arguments);
  }
}

TEST(JoinCommandLine, SplitsBackToTheSameArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {"morvex", "sync", "App.ini"},
      {"/opt/my app/morvex", "", "-run", "/opt/app/app --flag \"quoted\""},
      {"tab\there", "new\nline", "\"", "\"\"", "trailing\\", "C:\\Dir\\"},
  };
  for (const auto& arguments : cases) {
    const std::string line = JoinCommandLine(arguments);
    SCOPED_TRACE(line);
    EXPECT_EQ(SplitCommandLine(line), arguments);
  }
  // Only arguments that need quotes get them: one with a blank would fall apart, and an empty one
  // would vanish when split.
  EXPECT_EQ(JoinCommandLine({"a", "b c", ""}), "a \"b c\" \"\"");
  EXPECT_EQ(QuoteArgument("C:\\App\\App.exe"), "C:\\App\\App.exe");
}

TEST(GetCommandLineText, CarriesThisProcessArguments) {
  const std::string text = GetCommandLineText();
  ASSERT_FALSE(text.empty());
  // GoogleTest keeps the arguments as they were before it removed its own flags, so they match the
  // full command line.
  EXPECT_EQ(SplitCommandLine(text), ::testing::internal::GetArgvs());
}

}  // namespace
}  // namespace morvex
