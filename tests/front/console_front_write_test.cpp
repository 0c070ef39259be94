// Lines reach the console in one write each: standard error is unbuffered,
// and a line written in pieces can be torn apart by another process writing
// to the same terminal or log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "front/console_front.h"
#include "platform/console_text.h"
#include "tests/support/log_capture.h"

namespace morvex {
namespace {

// An output that keeps every write it is handed apart.
class WriteRecorder : public TextOutput {
 public:
  std::vector<std::string> writes;
  void Write(std::string_view text) override { writes.emplace_back(text); }
};

TEST(ConsoleFrontWriteTest, EveryLineAndProgressLineIsOneWrite) {
  testing::ScopedAppLog log;
  struct Case {
    const char* name;
    bool terminal;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"plain", false, {"Синхронизация\n", "  Сравнение\n", "a.txt\n", "+ a.txt\n"}},
      {"terminal",
       true,
       {"Синхронизация\n", "  Сравнение\n", "\r[1/3] a.txt\x1b[K", "\r\x1b[K+ a.txt\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRecorder recorder;
    StringInput in;
    {
      ConsoleFront front(true, recorder, in, c.terminal);
      front.Notify("Синхронизация", nfTask);
      front.Notify("Сравнение", nfStep);
      front.Progress(0, 2);
      front.Notify("a.txt", nfFileProgress);
      front.Notify("+ a.txt", nfProgress);
    }
    EXPECT_EQ(recorder.writes, c.expected);
  }
}

}  // namespace
}  // namespace morvex
