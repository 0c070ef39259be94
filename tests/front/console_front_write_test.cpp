// Lines reach the console in one write each: standard error is unbuffered,
// and a line written in pieces can be torn apart by another process writing
// to the same terminal or log.
#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "front/console_front.h"
#include "tests/support/log_capture.h"

namespace morvex {
namespace {

// An unbuffered stream buffer that keeps every write it is handed apart.
class WriteRecorder : public std::streambuf {
 public:
  std::vector<std::string> writes;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    writes.emplace_back(s, static_cast<size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) writes.emplace_back(1, traits_type::to_char_type(c));
    return c;
  }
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
    std::ostream out(&recorder);
    std::istringstream in;
    {
      ConsoleFront front(true, out, in, c.terminal);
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
