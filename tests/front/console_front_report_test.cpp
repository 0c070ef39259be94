// The console front as a change report: the progress of applying changes,
// -quiet and the JSON lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "front/console_front.h"
#include "tests/front/console_fixture.h"
#include "tests/support/log_capture.h"

namespace morvex {
namespace {

using nlohmann::json;

// SetUp puts the tick back to 1000 for each test, and after that nothing but a test's own
// additions to tick_ moves it, so the rates and times left below come out exact.
class ConsoleReportTest : public testing::ConsoleFixture {
 protected:
  ConsoleReportTest() : ConsoleFixture(1000) {}
};

TEST(ConsoleFormat, BytesAndDurations) {
  // A value that would round to 1024.0 moves to the next unit: 1048575 bytes are 1023.999 KiB and
  // read 1.0 MiB. PiB is the last unit, so 2^60 bytes stay at 1024.0 PiB.
  const std::vector<std::pair<int64_t, std::string>> bytes{{0, "0 B"},
                                                           {1023, "1023 B"},
                                                           {1024, "1.0 KiB"},
                                                           {1536, "1.5 KiB"},
                                                           {1048575, "1.0 MiB"},
                                                           {5 * 1048576 + 104858, "5.1 MiB"},
                                                           {3LL << 40, "3.0 TiB"},
                                                           {1LL << 60, "1024.0 PiB"}};
  for (const auto& [value, text] : bytes) EXPECT_EQ(FormatBytes(value), text) << value;
  // The values are seconds. A negative one reads as zero, and hours appear only once there are
  // some: 754 = 12*60 + 34, while 3723 = 3600 + 2*60 + 3 also pads its minutes.
  const std::vector<std::pair<int64_t, std::string>> durations{
      {-5, "0:00"}, {7, "0:07"}, {754, "12:34"}, {3723, "1:02:03"}};
  for (const auto& [value, text] : durations) EXPECT_EQ(FormatDuration(value), text) << value;
}

TEST_F(ConsoleReportTest, TerminalProgressShowsFilesBytesRateAndTimeLeft) {
  ConsoleFront front(true, out_, in_, true, 200);
  // 4096 is 1024 + 1024 + 2048, the two adds and the replacement; the 10 bytes of the deletion are
  // left out.
  front.ChangesStarting(4, 4096);
  const std::vector<ChangeRecord> changes{{1, "a.bin", 1024, ChangeResult::kDone, {}},
                                          {3, "dir\\b.bin", 1024, ChangeResult::kDone, {}},
                                          {2, "old.txt", 10, ChangeResult::kDone, {}},
                                          {1, "c.bin", 2048, ChangeResult::kDone, {}}};
  const std::vector<uint32_t> ticks{100, 900, 10, 1000};
  // Progress takes a zero-based position and the last index, so (0, 3) is shown as [1/4]. The tick
  // moves before ChangeFinished, so a change's own time counts in the rate.
  for (int i = 0; i < 4; ++i) {
    front.Progress(i, 3);
    tick_ += ticks[static_cast<size_t>(i)];
    // Written while the previous change's progress line is on the screen: with i = 1 that is still
    // [1/4], which is cleared and then drawn again below the text.
    front.Notify("line " + std::to_string(i), nfProgress);
    front.ChangeFinished(changes[static_cast<size_t>(i)]);
  }
  const std::string text = out_.Text();
  // First change: 1 KiB in 0.1 s, 3 KiB to go.
  EXPECT_NE(text.find("\r[1/4] 1.0 KiB of 4.0 KiB, 10.0 KiB/s, 0:00 left: a.bin\x1b[K"),
            std::string::npos)
      << text;
  // Second: 2 KiB in 1 s; the name with "/".
  EXPECT_NE(text.find("\r[2/4] 2.0 KiB of 4.0 KiB, 2.0 KiB/s, 0:01 left: dir/b.bin\x1b[K"),
            std::string::npos)
      << text;
  // The third came within 250 ms and is not drawn; a deletion moves no bytes.
  EXPECT_EQ(text.find("old.txt"), std::string::npos) << text;
  // The rate is the average since the start: 4096 bytes in 100 + 900 + 10 + 1000 = 2010 ms make
  // 1.99 KiB/s, rounded to 2.0.
  EXPECT_NE(text.find("\r[4/4] 4.0 KiB of 4.0 KiB, 2.0 KiB/s, 0:00 left: c.bin\x1b[K"),
            std::string::npos)
      << text;
  // A lasting line is written above the progress line, which stays.
  EXPECT_NE(text.find("\r\x1b[Kline 1\n\r[1/4] 1.0 KiB of 4.0 KiB"), std::string::npos) << text;
  front.RunFinished({"sync", false, 0, false, {}});
  EXPECT_TRUE(out_.Text().ends_with("\r\x1b[K")) << "the run's end clears it";
}

TEST_F(ConsoleReportTest, UnknownSizesEstimateByFiles) {
  ConsoleFront front(true, out_, in_, true, 200);
  // With a total of -1 the bytes still give a rate, but the time left comes from the files: one
  // took 2 s and two remain, hence 0:04.
  front.ChangesStarting(3, -1);
  front.Progress(0, 2);
  tick_ += 2000;
  front.ChangeFinished({1, "a", 500, ChangeResult::kDone, {}});
  EXPECT_NE(out_.Text().find("[1/3] 500 B, 250 B/s, 0:04 left: a"), std::string::npos)
      << out_.Text();
}

TEST_F(ConsoleReportTest, QuietShowsErrorsOnly) {
  ConsoleFront front(true, out_, in_, true, 80);
  // The first argument turns quiet on; it holds on a terminal too, so no progress line is drawn
  // either.
  front.SetOutput(true, nullptr, "sync", false);
  front.ChangesStarting(1, 10);
  front.Notify("Синхронизация", nfTask);
  // The default front logs no record for nfStep, so these six notifications leave five records.
  front.Notify("  шаг", nfStep);
  front.Notify("a.txt", nfFileProgress);
  front.Notify("+File: a", nfProgress);
  front.Notify("Изменено 1 файлов.", nfMessage);
  front.Notify("a: No space left on device", nfError);
  front.Progress(0, 0);
  tick_ += 1000;
  front.ChangeFinished({1, "a", 10, ChangeResult::kDone, {}});
  EXPECT_EQ(out_.Text(), "a: No space left on device\n");
  // The application log (and so -log) still gets every report line.
  EXPECT_EQ(log_.capture->records.size(), 5u);
}

TEST_F(ConsoleReportTest, JsonLinesCarryEveryChangeAndTheSummary) {
  StringOutput jsonOut;
  ConsoleFront front(true, out_, in_, false, 80);
  front.SetOutput(false, &jsonOut, "sync", false);
  front.ChangesStarting(3, -1);
  front.ChangeFinished({1, "sub\\новый.txt", 12, ChangeResult::kDone, {}});
  front.ChangeFinished(
      {3, "bad\xff.bin", -1, ChangeResult::kFailed, "bad\xff.bin: Is a directory"});
  front.ChangeFinished({2, "gone.txt", 7, ChangeResult::kDone, {}});
  front.RunFinished({"sync", false, 1, false, "Ошибка \"x\""});

  std::vector<json> lines;
  std::istringstream in(jsonOut.Text());
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  ASSERT_EQ(lines.size(), 4u) << jsonOut.Text();
  // Parsed objects are compared, so the order of keys doesn't matter, but a missing or extra key
  // fails.
  EXPECT_EQ(lines[0], json::parse(R"({"type":"change","command":"sync","op":"add",
      "name":"sub/новый.txt","size":12,"result":"done","error":null})"));
  EXPECT_EQ(lines[1]["op"], "replace");
  EXPECT_EQ(lines[1]["name"], "bad\xEF\xBF\xBD.bin") << "not UTF-8: replaced, still JSON";
  EXPECT_TRUE(lines[1]["size"].is_null());
  EXPECT_EQ(lines[1]["result"], "failed");
  EXPECT_EQ(lines[1]["error"], "bad\xEF\xBF\xBD.bin: Is a directory");
  EXPECT_EQ(lines[2]["op"], "delete");
  // 19 is 12 bytes added plus 7 deleted: the deletion's size counts here, unlike in the progress
  // line. The failed replacement counts under failed, not under replaced.
  EXPECT_EQ(lines[3], json::parse(R"({"type":"summary","command":"sync","dry_run":false,
      "result":"error","exit_code":1,"added":1,"deleted":1,"replaced":0,"failed":1,
      "bytes":19,"error":"Ошибка \"x\""})"));
}

}  // namespace
}  // namespace morvex
