// The code page converter: the key's values, both directions through the C
// library's converters, and the errors that name the file.
#include "platform/code_page.h"

#include <gtest/gtest.h>

#include "base/errors.h"

namespace morvex {
namespace {

// "Отчёт" in code page 1251 and in UTF-8.
constexpr const char* kReport1251 = "\xCE\xF2\xF7\xB8\xF2";
constexpr const char* kReportUtf8 = "Отчёт";

TEST(CodePageTest, ValuesOfTheKey) {
  struct Case {
    const char* value;
    int codePage;  // -1: refused
  };
  static constexpr Case kCases[] = {
      {"", kUtf8CodePage},
      {"utf-8", kUtf8CodePage},
      {"UTF8", kUtf8CodePage},
      {"65001", kUtf8CodePage},
      {"1251", 1251},
      {" 1252 ", 1252},
      {"866", 866},
      {"cp1251", -1},
      {"0", -1},
      {"-1251", -1},
      {"99999", -1},
      {"1251x", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    if (c.codePage < 0) {
      try {
        (void)ParseCodePage(c.value);
        ADD_FAILURE() << "accepted";
      } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.value), std::string::npos) << e.what();
      }
    } else {
      EXPECT_EQ(ParseCodePage(c.value), c.codePage);
      EXPECT_EQ(ParseCodePage(CodePageName(c.codePage)), c.codePage);
    }
  }
}

TEST(CodePageTest, TextGoesBothWaysThroughTheCodePage) {
  const std::string bytes = std::string("a\\") + kReport1251 + ".txt\r\n";
  const std::string text = std::string("a\\") + kReportUtf8 + ".txt\r\n";
  EXPECT_EQ(DecodeFromCodePage(bytes, 1251, "f"), text);
  EXPECT_EQ(EncodeToCodePage(text, 1251, "f"), bytes);
  // 1252 holds Western letters in one byte each.
  EXPECT_EQ(EncodeToCodePage("café", 1252, "f"), "caf\xE9");
  // UTF-8 is left as it is, also where it is not valid UTF-8.
  EXPECT_EQ(DecodeFromCodePage("\xFF\xFE", kUtf8CodePage, "f"), "\xFF\xFE");
  EXPECT_EQ(EncodeToCodePage(text, kUtf8CodePage, "f"), text);
  // Long text grows the output more than once.
  std::string longText;
  for (int i = 0; i < 5000; ++i) longText += kReportUtf8;
  EXPECT_EQ(DecodeFromCodePage(EncodeToCodePage(longText, 1251, "f"), 1251, "f"), longText);
}

TEST(CodePageTest, ErrorsNameTheFileAndTheLine) {
  try {
    (void)EncodeToCodePage("a.txt\r\nsub\\日本.txt\r\nb.txt\r\n", 1251, "/t/files.md5");
    ADD_FAILURE() << "encoded";
  } catch (const Exception& e) {
    const std::string m = e.what();
    EXPECT_NE(m.find("\"sub\\日本.txt\""), std::string::npos) << m;
    EXPECT_NE(m.find("/t/files.md5"), std::string::npos) << m;
    EXPECT_NE(m.find("1251"), std::string::npos) << m;
  }
  // 0x98 is the one byte that code page 1251 leaves undefined.
  try {
    (void)DecodeFromCodePage("ok\r\nbad\x98\r\n", 1251, "/m/files.md5");
    ADD_FAILURE() << "decoded";
  } catch (const Exception& e) {
    const std::string m = e.what();
    EXPECT_NE(m.find("/m/files.md5"), std::string::npos) << m;
    EXPECT_NE(m.find("0x98"), std::string::npos) << m;
  }
}

}  // namespace
}  // namespace morvex
