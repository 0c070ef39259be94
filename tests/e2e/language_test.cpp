// The language of the messages follows the user's environment: English from
// the shipped catalogue when it asks for English, the source texts otherwise.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/descriptor_file.h"
#include "tests/support/process.h"
#include "tests/support/sandbox.h"

namespace morvex::testing {
namespace {

using morvex::testing::ProcessResult;
using morvex::testing::RunProgram;
using morvex::testing::Sandbox;
using morvex::testing::WriteDescriptor;

bool HasCyrillic(const std::string& text) {
  // Every Cyrillic letter of the source texts is a two-byte sequence led by
  // 0xD0 or 0xD1; the paths of this test are ASCII.
  for (const char c : text) {
    if (c == '\xD0' || c == '\xD1') return true;
  }
  return false;
}

ProcessResult MorvexIn(const std::vector<std::string>& env, std::vector<std::string> args) {
  args.insert(args.begin(), MORVEX_BIN);
  return RunProgram(args, {.env = env});
}

struct LanguageCase {
  const char* label;
  std::vector<std::string> env;
  bool english;
};

TEST(MorvexLanguage, SyncSpeaksTheLanguageTheEnvironmentAsksFor) {
  // LC_ALL= (empty) counts as unset, so LANG and LC_MESSAGES decide.
  const std::vector<LanguageCase> cases{
      {"LANG English", {"LC_ALL=", "LANG=en_US.UTF-8"}, true},
      {"LC_MESSAGES English", {"LC_ALL=", "LANG=ru_RU.UTF-8", "LC_MESSAGES=en_US.UTF-8"}, true},
      {"LANGUAGE before the locale", {"LC_ALL=ru_RU.UTF-8", "LANGUAGE=en:ru"}, true},
      {"Russian locale", {"LC_ALL=ru_RU.UTF-8"}, false},
      {"C locale ignores LANGUAGE", {"LC_ALL=C", "LANGUAGE=en"}, false},
      {"POSIX locale", {"LC_ALL=POSIX"}, false},
      {"nothing set", {"LC_ALL=", "LC_MESSAGES=", "LANG=", "LANGUAGE="}, false},
      {"C.UTF-8 locale", {"LC_ALL=C.UTF-8", "LANGUAGE="}, false},
      // Unlike plain C, C with a character set lets LANGUAGE choose.
      {"C.UTF-8 locale takes LANGUAGE", {"LC_ALL=C.UTF-8", "LANGUAGE=en"}, true},
      {"LC_MESSAGES English over LANG=C.UTF-8",
       {"LC_ALL=", "LANG=C.UTF-8", "LC_MESSAGES=en_US.UTF-8", "LANGUAGE="},
       true},
      {"LC_ALL=C over LC_MESSAGES English", {"LC_ALL=C", "LC_MESSAGES=en_US.UTF-8"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox box;
    box.Write("master/readme.txt", "read me\n");
    box.Write("master/sub/data.bin", std::string(5000, 'd'));
    box.Write("target/old.txt", "left over\n");
    const std::string desc = box.Path("target/App.ini");
    WriteDescriptor(desc, {"master=" + box.Path("master"), "list=FileList.md5"});

    const ProcessResult result = MorvexIn(c.env, {"sync", desc});
    ASSERT_EQ(result.exitCode, 0) << result.Output();
    EXPECT_TRUE(box.Exists("target/sub/data.bin"));
    EXPECT_FALSE(box.Exists("target/old.txt"));
    const std::string title = c.english ? "Synchronisation \"" : "Синхронизация \"";
    const std::string done =
        c.english ? "finished. 3 files changed." : "завершена. Изменено 3 файлов.";
    EXPECT_NE(result.err.find(title + box.Path("master") + "\" => \""), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(done), std::string::npos) << result.err;
    // Not one source text left untranslated on the way.
    if (c.english) {
      EXPECT_FALSE(HasCyrillic(result.Output())) << result.Output();
    }
  }
}

TEST(MorvexLanguage, ErrorsAreTranslatedToo) {
  Sandbox box;
  const ProcessResult result =
      MorvexIn({"LC_ALL=en_US.UTF-8"}, {"sync", box.Path("App.ini"), "extra"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("Invalid parameter \"extra\""), std::string::npos) << result.err;
  EXPECT_FALSE(HasCyrillic(result.Output())) << result.Output();
}

}  // namespace
}  // namespace morvex::testing
