/*
 * Runs TWinLog against a viewer that the test itself plays over a local socket, and checks the
 * bytes of the messages they exchange. A fake tick decides when the sink may search, so a test
 * first moves the tick, lets the sink connect and then accepts the connection. From then on each
 * record sent is a round trip: the sink sends a message and the viewer's reply decides whether it
 * keeps the viewer and which mask it uses. As the sink waits for that reply, the viewer's side
 * answers from a second thread.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/app_log.h"
#include "log/debug_window_format.h"
#include "log/win_log.h"
#include "platform/clock.h"
#include "platform/local_socket.h"

namespace morvex {
namespace {

std::atomic<uint32_t> g_tick{0};
uint32_t FakeTick() {
  return g_tick.load();
}

class WinLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    // The process id keeps parallel runs apart and the counter keeps the tests of one run apart,
    // so no sink finds another test's listener.
    name_ = "morvex-test-viewer-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    previous_ = SetTickSource(&FakeTick);
    // The low byte is zero, so the tick starts at the beginning of a 256 ms slot: 0x10000 to
    // 0x100FF share slot 0x100, and 0x10100 opens slot 0x101.
    g_tick = 0x10000;
  }
  void TearDown() override { SetTickSource(previous_); }

  // Lets `sink` find the listener and returns the viewer's end.
  LocalSocket Attach(TWinLog& sink, LocalListener& listener) {
    // A full slot further on, a new search is allowed whatever happened before. Level 0 passes
    // every mask, so IsEnabled(0) does search, and the connection then waits in the listener until
    // Accept takes it.
    g_tick += 0x100;
    EXPECT_TRUE(sink.IsEnabled(0));
    return listener.Accept(5000);
  }

  // Runs `write` while the viewer takes one message and answers `reply`.
  static std::optional<std::vector<uint8_t>> Serve(LocalSocket& viewer, int32_t reply,
                                                   const std::function<void()>& write) {
    std::optional<std::vector<uint8_t>> received;
    // The reply has to come from another thread because write() does not return before it arrives.
    // If no message comes within five seconds, no reply is sent and the caller gets an empty
    // result.
    std::thread thread([&] {
      received = viewer.Receive(1 << 16, 5000);
      if (received) {
        EXPECT_TRUE(viewer.Send(EncodeDebugReply(reply)));
      }
    });
    write();
    // The join must come before the return: the thread writes to `received` and uses the caller's
    // viewer by reference.
    thread.join();
    return received;
  }

  std::string name_;
  TickSource previous_ = nullptr;
};

TEST_F(WinLogTest, LooksForTheViewerAtMostOncePerTickSlot) {
  TWinLog sink(name_);
  EXPECT_FALSE(sink.IsEnabled(llInfo));
  // Nobody listens yet, but the failed search counts too and uses up this slot.
  EXPECT_EQ(sink.LastSearch(), 0x10000u);
  LocalListener listener = LocalListener::Listen(name_);
  g_tick = 0x100FF;  // same 256-ms slot: no new search
  EXPECT_FALSE(sink.IsEnabled(llInfo));
  // Accept(0) does not wait; finding no pending connection proves that the sink did not even try.
  EXPECT_FALSE(listener.Accept(0).IsOpen());
  g_tick = 0x1FFFFFF;  // a level outside the mask searches for nothing
  EXPECT_FALSE(sink.IsEnabled(0x01000000));
  EXPECT_EQ(sink.LastSearch(), 0x10000u);
  // The tick goes back from 0x1FFFFFF to the first value of the slot after the last search. That
  // works because the masked level left LastSearch() at 0x10000.
  g_tick = 0x10100;
  EXPECT_TRUE(sink.IsEnabled(llInfo));
  EXPECT_EQ(sink.LastSearch(), 0x10100u);
  EXPECT_TRUE(listener.Accept(5000).IsOpen());
}

TEST_F(WinLogTest, SendsTheRecordCopyWithOffsetsAndFillsTheCallersRecord) {
  TWinLog sink(name_);
  LocalListener listener = LocalListener::Listen(name_);
  LocalSocket viewer = Attach(sink, listener);
  ASSERT_TRUE(viewer.IsOpen());

  const double before = Now();
  const auto message = Serve(viewer, 1, [&] { EXPECT_TRUE(sink.Log("abc", "morvex", llInfo)); });
  ASSERT_TRUE(message.has_value());
  // 44 bytes of header, 6 for "morvex" and 3 for "abc".
  ASSERT_EQ(message->size(), 53u);
  const auto decoded = DecodeDebugMessage(*message);
  ASSERT_TRUE(decoded.has_value());
  // Serve runs the write on the calling thread and only the viewer on the new one, so the id is
  // that of this thread.
  EXPECT_EQ(decoded->ThreadId, static_cast<uint32_t>(gettid()));
  EXPECT_EQ(decoded->ProcessId, static_cast<uint32_t>(getpid()));
  // Times are in days, so 1e-6 allows about 0.09 seconds for rounding.
  EXPECT_GE(decoded->Time, before - 1e-6);
  EXPECT_LE(decoded->Time, Now() + 1e-6);
  EXPECT_EQ(decoded->SourceLen, 6);
  EXPECT_EQ(decoded->SourceOffset, 0);
  EXPECT_EQ(decoded->TextLen, 3);
  // Offsets count from the end of the header, so the text starts at 6, right after the source.
  EXPECT_EQ(decoded->TextOffset, 6);
  EXPECT_EQ(decoded->Level, llInfo);
  EXPECT_EQ(std::string(message->begin() + 44, message->end()), "morvexabc");

  // The caller's record gets the fields; fields already set stay as they are.
  TLogRecord record{};
  record.Level = llInfo;
  ASSERT_TRUE(Serve(viewer, 1, [&] { EXPECT_TRUE(sink.Write(&record)); }).has_value());
  EXPECT_EQ(record.ThreadId, static_cast<uint32_t>(gettid()));
  EXPECT_EQ(record.ProcessId, static_cast<uint32_t>(getpid()));
  // Zero means not set: the first write filled these fields, and values other than zero must now
  // reach the viewer unchanged.
  record.ThreadId = 77;
  record.ProcessId = 5;
  record.Time = 1.5;
  const auto preset = Serve(viewer, 1, [&] { EXPECT_TRUE(sink.Write(&record)); });
  ASSERT_TRUE(preset.has_value());
  EXPECT_EQ(DecodeDebugMessage(*preset)->ThreadId, 77u);
  EXPECT_EQ(DecodeDebugMessage(*preset)->ProcessId, 5u);
  EXPECT_EQ(DecodeDebugMessage(*preset)->Time, 1.5);
  // Needs no Serve, as a null record is refused before anything is sent.
  EXPECT_FALSE(sink.Write(nullptr));
}

TEST_F(WinLogTest, ReplyTwoBecomesTheMaskReplyOneChangesNothing) {
  TWinLog sink(name_);
  LocalListener listener = LocalListener::Listen(name_);
  LocalSocket viewer = Attach(sink, listener);
  ASSERT_TRUE(Serve(viewer, 1, [&] { EXPECT_TRUE(sink.Log("a", llInfo)); }).has_value());
  EXPECT_EQ(sink.Mask(), kDefaultLogMask);
  ASSERT_TRUE(Serve(viewer, 2, [&] { EXPECT_TRUE(sink.Log("b", llInfo)); }).has_value());
  // The reply 2 is taken as a mask, and 2 & 8 is 0, so llInfo is off from here on.
  EXPECT_EQ(sink.Mask(), 2);
  // Level 8 is no longer sent; level 0 still is, and is the next message.
  EXPECT_FALSE(sink.Log("not sent", llInfo));
  const auto next = Serve(viewer, 1, [&] { EXPECT_TRUE(sink.Log("always", 0)); });
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(DecodeDebugMessage(*next)->Text, "always");
}

TEST_F(WinLogTest, ReplyZeroForgetsTheViewerUntilTheNextSlot) {
  TWinLog sink(name_);
  LocalListener listener = LocalListener::Listen(name_);
  LocalSocket viewer = Attach(sink, listener);
  ASSERT_TRUE(Serve(viewer, 0, [&] { EXPECT_FALSE(sink.Log("refused", llInfo)); }).has_value());
  EXPECT_FALSE(sink.HasReceiver());
  EXPECT_FALSE(sink.IsEnabled(llInfo));  // same slot as the last search
  // Attach moves the tick into the next slot, which permits the search that was just refused. The
  // sink comes back over a new connection, so the old `viewer` socket plays no further part.
  LocalSocket again = Attach(sink, listener);
  ASSERT_TRUE(again.IsOpen());
  const auto message = Serve(again, 1, [&] { EXPECT_TRUE(sink.Log("back", llInfo)); });
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(DecodeDebugMessage(*message)->Text, "back");
}

TEST_F(WinLogTest, AViewerThatWentAwayIsForgotten) {
  TWinLog sink(name_);
  LocalListener listener = LocalListener::Listen(name_);
  LocalSocket viewer = Attach(sink, listener);
  viewer.Close();
  // The sink still counts the viewer as present; only the failed exchange makes it drop the
  // connection.
  EXPECT_FALSE(sink.Log("lost", llInfo));
  EXPECT_FALSE(sink.HasReceiver());
}

TEST_F(WinLogTest, AViewerOfAnotherUserIsNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path keeps its leading zero byte, which on Linux puts the name in the abstract namespace.
  // Such names have no terminator, so the length must end exactly with the name or trailing zeros
  // would become part of it.
  std::memcpy(address.sun_path + 1, name_.data(), name_.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
  int ready[2];
  // The child reports through this pipe once it is listening. Without that, the sink could search
  // too early, find nobody and pass the test for the wrong reason.
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child changes its group before its user, because without root it could no longer change
  // the group.
  if (child == 0) {
    // Only system calls here: the child of a threaded process must not allocate.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    // The socket is made only after the change of user, since Linux shows a connecting client the
    // credentials the listener had when it called listen().
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        listen(fd, 4) != 0) {
      _exit(3);
    }
    const char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(4);
    pollfd wait{fd, POLLIN, 0};
    poll(&wait, 1, 10000);
    _exit(0);
  }
  // With the parent's write end closed, a child that exits early makes the read return 0 instead
  // of blocking forever.
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  TWinLog sink(name_);
  g_tick += 0x100;
  EXPECT_FALSE(sink.IsEnabled(llInfo));
  EXPECT_FALSE(sink.HasReceiver());
  // The child may have exited by itself already, but its pid stays reserved until waitpid, so the
  // signal cannot hit another process.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
}

TEST(DebugMessage, HasTheFixedLayout) {
  struct Case {
    const char* source;
    const char* text;
    size_t size;
    uint32_t textOffset;
  };
  // Each size is 44 plus both lengths, for example 44 + 10 + 3 = 57, and the text offset equals
  // the source length.
  for (const Case c : {Case{"", "", 44, 0}, Case{"Morvex.exe", "abc", 57, 10},
                       Case{"morvex", "abc", 53, 6}, Case{"", "xyz", 47, 0}}) {
    SCOPED_TRACE(std::string(c.source) + "/" + c.text);
    TLogRecord record{};
    record.ThreadId = 0x11223344;
    record.ProcessId = 0x55667788;
    record.Time = 2.5;
    record.Source = c.source;
    record.SourceLen = static_cast<int32_t>(std::strlen(c.source));
    record.Text = c.text;
    record.TextLen = static_cast<int32_t>(std::strlen(c.text));
    record.Level = 0x01020304;
    const std::vector<uint8_t> m = EncodeDebugMessage(record);
    ASSERT_EQ(m.size(), c.size);
    const std::vector<uint8_t> head(m.begin(), m.begin() + 8);
    EXPECT_EQ(head, (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}));
    // 2.5 as a little-endian IEEE double: 0x4004000000000000.
    EXPECT_EQ(m[15], 0x40);
    EXPECT_EQ(m[14], 0x04);
    // The lengths here are below 256, so the low byte of each little-endian field holds the whole
    // value.
    EXPECT_EQ(m[24], record.SourceLen);
    EXPECT_EQ((std::vector<uint8_t>(m.begin() + 28, m.begin() + 32)),
              (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(m[32], record.TextLen);
    EXPECT_EQ(m[36], c.textOffset);
    EXPECT_EQ((std::vector<uint8_t>(m.begin() + 40, m.begin() + 44)),
              (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01}));
    // The texts follow each other with no separator or terminator; only the lengths and offsets
    // tell them apart.
    EXPECT_EQ(std::string(m.begin() + 44, m.end()), std::string(c.source) + c.text);
    const auto back = DecodeDebugMessage(m);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Source, c.source);
    EXPECT_EQ(back->Text, c.text);
  }
}

TEST(DebugMessage, RejectsMessagesThatDoNotHoldTheirTexts) {
  TLogRecord record{};
  record.Source = "src";
  record.SourceLen = 3;
  record.Text = "text";
  record.TextLen = 4;
  const std::vector<uint8_t> good = EncodeDebugMessage(record);
  // 43 bytes are one short of the header. The second cut keeps the header but loses the last of
  // the 7 text bytes.
  EXPECT_FALSE(DecodeDebugMessage(std::span(good).first(43)).has_value());
  EXPECT_FALSE(DecodeDebugMessage(std::span(good).first(good.size() - 1)).has_value());
  std::vector<uint8_t> badOffset = good;
  // The text offset becomes 255, far beyond the 7 bytes that follow the header.
  badOffset[36] = 0xFF;
  EXPECT_FALSE(DecodeDebugMessage(badOffset).has_value());
  // Negative lengths and missing texts are sent as empty, never read.
  record.SourceLen = -5;
  record.Text = nullptr;
  // TextLen is still 4 although the text is null, and the source is present although its length is
  // negative. Both count as empty, which leaves the bare header.
  EXPECT_EQ(EncodeDebugMessage(record).size(), 44u);
}

}  // namespace
}  // namespace morvex
