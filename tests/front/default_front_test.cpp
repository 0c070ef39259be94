/*
 * Checks what the default front leaves in the application log, using a capture of its own for each
 * test or table row. Notify turns the flags word into a prefix and a level, or drops the line;
 * Request answers yes by itself and logs its caption; Progress logs nothing. The checks compare
 * the whole capture or its size, so an extra record fails too.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "front/default_front.h"
#include "tests/support/log_capture.h"

namespace morvex {
namespace {

using testing::CapturedRecord;

// An empty logged means that nothing may reach the log.
struct NotifyCase {
  const char* text;
  int32_t flags;
  std::optional<CapturedRecord> logged;
};

TEST(DefAppFront, NotifyWritesTheLineForTheFlagsWord) {
  // An unlisted word below 256 gives its low byte as the level: 255 stays 255 and -2 becomes 254,
  // but 256 and 0x110 are dropped. Empty text is dropped under nfTask and nfInfo alike.
  const std::vector<NotifyCase> cases = {
      {"X", nfTask, CapturedRecord{"morvex", "Task: X", 8}},
      {"X", nfMessage, CapturedRecord{"morvex", "Info: X", 8}},
      {"f.txt", nfFileProgress, CapturedRecord{"morvex", "f.txt", 16}},
      {"done", nfProgress, CapturedRecord{"morvex", "done", 8}},
      {"failed", nfError, CapturedRecord{"morvex", "failed", 2}},
      {"line", nfInfo, CapturedRecord{"morvex", "line", 8}},
      {"edge", 255, CapturedRecord{"morvex", "edge", 255}},
      {"neg", -2, CapturedRecord{"morvex", "neg", 254}},
      {"step", nfStep, std::nullopt},
      {"unlisted", 0x110, std::nullopt},
      {"just above", 256, std::nullopt},
      {"", nfTask, std::nullopt},
      {"", nfInfo, std::nullopt},
  };
  for (const NotifyCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.flags));
    // A new capture per row keeps the records of one from counting in the next.
    testing::ScopedAppLog scope;
    TDefAppFront front;
    front.Notify(c.text, c.flags);
    if (c.logged) {
      EXPECT_EQ(scope.capture->records, std::vector<CapturedRecord>{*c.logged});
    } else {
      EXPECT_TRUE(scope.capture->records.empty());
    }
  }
}

TEST(DefAppFront, RequestLogsTheCaptionOnlyAndSaysYes) {
  testing::ScopedAppLog scope;
  TDefAppFront front;
  EXPECT_TRUE(front.Request("Синхронизация файлов", "+ a.txt\r\n- b.txt"));
  EXPECT_EQ(scope.capture->records,
            (std::vector<CapturedRecord>{{"morvex", "Request: Синхронизация файлов", 8}}));
  front.Progress(5, 0);
  EXPECT_EQ(scope.capture->records.size(), 1u);
}

// A derived front that overrides Notify must not see the request line: the
// default request goes to the default Notify, not through the interface.
TEST(DefAppFront, RequestDoesNotGoThroughAnOverriddenNotify) {
  struct Counting : TDefAppFront {
    void Notify(const std::string& text, int32_t flags) override {
      ++calls;
      TDefAppFront::Notify(text, flags);
    }
    int calls = 0;
  };
  testing::ScopedAppLog scope;
  Counting front;
  EXPECT_TRUE(front.Request("Q", "text"));
  EXPECT_EQ(front.calls, 0);
  EXPECT_EQ(scope.capture->records.size(), 1u);
}

}  // namespace
}  // namespace morvex
