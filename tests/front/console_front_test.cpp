#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "front/console_front.h"
#include "tests/front/console_fixture.h"
#include "tests/support/log_capture.h"

namespace morvex {
namespace {

using testing::CapturedRecord;

class ConsoleFrontTest : public testing::ConsoleFixture {
 protected:
  ConsoleFrontTest() : ConsoleFixture(5000) {}
};

TEST_F(ConsoleFrontTest, PlainOutputThinsFileProgressButKeepsEveryResult) {
  ConsoleFront front(true, out_, in_, false);
  front.Notify("Синхронизация файлов", nfTask);
  front.Notify("Сравнение списков", nfStep);
  front.Notify("a.txt", nfFileProgress);  // shown: the first one
  tick_ += 100;
  front.Notify("b.txt", nfFileProgress);  // within 250 ms: skipped
  front.Notify("+ b.txt", nfProgress);    // results always
  tick_ += 251;
  front.Notify("c.txt", nfFileProgress);  // shown
  front.Notify("copy failed", nfError);
  front.Notify("Изменений не найдено", nfMessage);
  front.Notify("unlisted", 0x110);
  front.Notify("", nfTask);
  EXPECT_EQ(out_.Text(),
            "Синхронизация файлов\n  Сравнение списков\na.txt\n+ b.txt\nc.txt\ncopy failed\n"
            "Изменений не найдено\n");
  // The log gets what the default front writes, skipped progress included.
  EXPECT_EQ(log_.capture->records,
            (std::vector<CapturedRecord>{{"morvex", "Task: Синхронизация файлов", 8},
                                         {"morvex", "a.txt", 16},
                                         {"morvex", "b.txt", 16},
                                         {"morvex", "+ b.txt", 8},
                                         {"morvex", "c.txt", 16},
                                         {"morvex", "copy failed", 2},
                                         {"morvex", "Info: Изменений не найдено", 8}}));
}

TEST_F(ConsoleFrontTest, TerminalShowsOneProgressLineRewrittenInPlace) {
  ConsoleFront front(true, out_, in_, true, 20);
  front.Progress(0, 2);
  front.Notify("a.txt", nfFileProgress);
  front.Progress(1, 2);
  tick_ += 10;
  front.Notify("b.txt", nfFileProgress);  // too soon: not drawn
  tick_ += 300;
  front.Notify("dir/very/long/name.txt", nfFileProgress);  // cut to fit 19 columns
  front.Notify("+ name.txt", nfProgress);  // a lasting line clears the progress line
  front.Notify("", nfTask);
  EXPECT_EQ(out_.Text(),
            "\r[1/3] a.txt\x1b[K"
            "\r[2/3] …ong/name.txt\x1b[K"
            "\r\x1b[K+ name.txt\n");
}

TEST_F(ConsoleFrontTest, TaskEndClearsTheProgressLine) {
  {
    ConsoleFront front(true, out_, in_, true, 80);
    front.Notify("a.txt", nfFileProgress);
    front.Notify("", nfTask);
    front.Notify("b.txt", nfFileProgress);  // throttled, nothing drawn
  }
  EXPECT_EQ(out_.Text(), "\ra.txt\x1b[K\r\x1b[K");
}

TEST_F(ConsoleFrontTest, RequestsAreAnsweredByModeAndTerminal) {
  struct Case {
    const char* name;
    bool silent;
    bool terminal;
    const char* input;
    bool answer;
    bool asked;
  };
  const std::vector<Case> cases = {
      {"silent", true, true, "n\n", true, false},
      {"silent without terminal", true, false, "", true, false},
      {"yes", false, true, "y\n", true, true},
      {"yes in Russian", false, true, " да \n", true, true},
      {"no", false, true, "n\n", false, true},
      {"anything else", false, true, "maybe\n", false, true},
      {"end of input", false, true, "", false, true},
      {"nobody to ask", false, false, "y\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringOutput out;
    StringInput in(c.input);
    log_.capture->records.clear();
    ConsoleFront front(c.silent, out, in, c.terminal);
    EXPECT_EQ(front.Request("Синхронизация файлов", "+ a.txt"), c.answer);
    EXPECT_EQ(out.Text().find("продолжить? [y/N]") != std::string::npos, c.asked) << out.Text();
    // Silent: nothing shown, as the default front; otherwise the text comes first.
    EXPECT_EQ(out.Text().find("+ a.txt") != std::string::npos, !c.silent) << out.Text();
    EXPECT_EQ(log_.capture->records,
              (std::vector<CapturedRecord>{{"morvex", "Request: Синхронизация файлов", 8}}));
  }
}

}  // namespace
}  // namespace morvex

namespace morvex {
namespace {

TEST(ReplaceControlCharsTest, NoEscapeSequenceReachesTheTerminal) {
  struct Case {
    const char* in;
    const char* out;
  };
  static constexpr Case kCases[] = {
      {"plain Привет\tand\nlines", "plain Привет\tand\nlines"},
      {"\x1b]0;owned\x07title", "?]0;owned?title"},
      {"\x1b[2Jclear", "?[2Jclear"},
      {"back\rover\b", "back?over?"},
      {"del\x7f", "del?"},
      {"csi \xc2\x9b"
       "31m",
       "csi ?31m"},  // U+009B, the one-byte CSI
      {"nbsp \xc2\xa0 stays", "nbsp \xc2\xa0 stays"},
      {"\x01\x02\xc2\x80\x1b", "????"},  // nothing but replacements
      {"cut \xc2", "cut \xc2"},          // a lead byte at the end stays
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ReplaceControlChars(c.in), c.out);
  }
  // Long text is looked at in words of 8 bytes: a character to replace, or
  // one to keep that resembles one, is found at every place of a word and
  // across two words, after text already appended.
  struct Piece {
    std::string_view in;
    std::string_view out;
  };
  static constexpr Piece kPieces[] = {
      {"\x1b", "?"},
      {"\x7f", "?"},
      {"\x1f", "?"},
      {"\xc2\x9b", "?"},
      {"\n", "\n"},
      {"\t", "\t"},
      {"\xc2\xa0", "\xc2\xa0"},
      {"\xd0\x9f", "\xd0\x9f"},
      {" ", " "},
      {"\x80", "\x80"},
  };
  for (const Piece& piece : kPieces) {
    for (size_t at = 0; at <= 24; ++at) {
      SCOPED_TRACE(std::to_string(at) + ": " + std::string(piece.in));
      const std::string text = std::string(at, 'a') + std::string(piece.in) + std::string(17, 'b');
      std::string appended = "kept:";
      AppendReplacingControlChars(appended, text);
      const std::string expected =
          std::string(at, 'a') + std::string(piece.out) + std::string(17, 'b');
      EXPECT_EQ(appended, "kept:" + expected);
      EXPECT_EQ(ReplaceControlChars(text), expected);
    }
  }
  // The console's lines go through it.
  StringOutput out;
  StringInput in;
  ConsoleFront front(true, out, in, false, 80);
  front.Notify("+File: \"m\\\x1b[2Jx\"", nfProgress);
  EXPECT_EQ(out.Text().find('\x1b'), std::string::npos) << out.Text();
}

}  // namespace
}  // namespace morvex
