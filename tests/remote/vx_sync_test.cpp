#include "remote/vx_sync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include "base/errors.h"
#include "base/safe_call.h"
#include "platform/socket.h"
#include "platform/socket_to_file.h"
#include "remote/interpreter.h"
#include "remote/protocol.h"
#include "remote/sync_ids.h"
#include "remote/transport.h"
#include "remote/variant.h"
#include "tests/support/held_port.h"
#include "tests/support/in_process_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/tree.h"

namespace morvex {
namespace {

TEST(VXSyncTest, ServerTextGivesHostAndPort) {
  struct Case {
    const char* text;
    const char* host;
    int port;
  };
  static constexpr Case kCases[] = {
      {"srv1", "srv1", 211},
      {"srv1:5000", "srv1", 5000},
      {"srv1:abc", "srv1", 211},
      {"srv1:", "srv1", 211},
      {"srv1:5000:7", "srv1", 211},
      {"  srv1 :  5000 ", "srv1", 5000},
      {"\tsrv1\t:\t5000\t", "srv1", 5000},
      {":5000", "", 5000},
      {"", "", 211},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    ServerAddress a = ParseServerText(c.text);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
  }
}

TEST(VXSyncTest, NoHostFailsWithTheNoAddressErrorBeforeConnecting) {
  for (const char* text : {":5000", "", "  :  "}) {
    SCOPED_TRACE(text);
    try {
      (void)TVXSync::Create(text);
      FAIL() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), std::string(sNoAddress));
    }
  }
}

TEST(VXSyncTest, RefusedConnectionIsAnError) {
  // A port this test holds bound without listening: a connection there is
  // refused, and nothing else can take the port meanwhile.
  const morvex::testing::HeldPort held;
  EXPECT_THROW((void)TVXSync::Create("127.0.0.1:" + std::to_string(held.Port())), Exception);
}

TEST(VXSyncTest, OperationsReportErrorsAsStatusWithErrorRecord) {
  morvex::testing::Sandbox tmp;
  morvex::testing::WriteFile(tmp.Path("m/a.txt"), "A");
  morvex::testing::InProcessServer server(tmp.Root(), [](auto& o) { o.maxBlock = 64; });
  auto source = TVXSync::Create(server.Text());
  EXPECT_EQ(source->InterfaceSupportsErrorInfo(ISyncSource::IID), S_OK);
  EXPECT_EQ(source->InterfaceSupportsErrorInfo(ISupportErrorInfo::IID), S_OK);
  EXPECT_EQ(source->InterfaceSupportsErrorInfo(IID_IDataBlock), S_FALSE);

  std::string reply;
  ASSERT_EQ(source->SyncParams("master=m\r\n", reply), S_OK);
  EXPECT_EQ(reply, "master=m\r\n");
  morvex::testing::WriteFile(tmp.Path("m/big.bin"), std::string(100, 'x'));
  Variant file;
  HRESULT hr = source->GetFile("big.bin", file);
  EXPECT_TRUE(Failed(hr));
  EXPECT_TRUE(file.IsEmpty());
  ErrorInfo info;
  ASSERT_EQ(GetErrorInfo(info), S_OK);
  EXPECT_NE(info.Description.find("block limit"), std::string::npos) << info.Description;
  // The caller's side turns the status back into an error with that text.
  hr = source->GetFile("big.bin", file);
  try {
    RaiseSafeCallError(hr);
  } catch (const EOleException& e) {
    EXPECT_NE(std::string(e.what()).find("block limit"), std::string::npos) << e.what();
  }
  // The connection stays usable after a failed member call.
  ASSERT_EQ(source->GetFile("a.txt", file), S_OK);
  ASSERT_TRUE(file.IsArray());
  EXPECT_EQ(file.Array().ByteCount(), 1u);
  // PutItem has no meaning on a read-only server.
  EXPECT_TRUE(Failed(source->PutItem("x", Variant::Int32(1))));
  // Destruction frees the server object, then closes: create, SyncParams,
  // three GetFile, PutItem and the free request reached the server.
  source.reset();
  bool logged = false;
  for (int i = 0; i < 2000 && !logged; ++i) {
    logged = server.LogHas("(closed by the client): 7 requests");
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace morvex

namespace morvex {
namespace {

// A server for two connections in turn, speaking the protocol by hand. On
// the first it answers a batch of GetFile requests with the third reply's
// signature corrupted (the replies behind it already queued); on the second
// it serves whatever is asked for again. Each file's content is its name.
class CorruptingServer {
 public:
  CorruptingServer() : listener_(ListenSocket::Listen("127.0.0.1", 0)) {
    thread_ = std::thread([this] {
      try {
        for (int conn = 0; conn < 2; ++conn) {
          Socket s = listener_.Accept(10000);
          if (!s.Valid()) return;
          BlockStream stream(std::move(s));
          stream.SetReadTimeout(10);
          Serve(stream, conn == 0);
        }
      } catch (const std::exception& e) {
        error_ = e.what();
      }
    });
  }
  ~CorruptingServer() {
    listener_.Shutdown();
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] int Port() const { return listener_.Port(); }
  // The names asked for on each connection, in order.
  std::vector<std::string> asked[2];
  std::string error_;

 private:
  void Serve(BlockStream& stream, bool corrupt) {
    TDataBlockInterpreter codec(nullptr);
    std::vector<TDataBlockPtr> replies;
    for (;;) {
      TDataBlockPtr in;
      try {
        in = stream.Read(true);
      } catch (const ESocketConnectionError&) {
        return;  // the client closed
      }
      if (!in) return;
      const int32_t action = ActionOf(in->Signature());
      if (action == ActionCreateObject) {
        auto reply = TDataBlock::Create(ResultSignature | ActionCreateObject);
        TDataBlockInterpreter::WriteObjectReference(1, *reply);
        (void)stream.Write(*reply);
        continue;
      }
      if (action != ActionInvoke) continue;
      InvokeRequest request = codec.ReadInvokeRequest(*in);
      const std::string arg = request.params.args.at(0).Deref().Utf8();
      if (request.dispId == DispSyncParams) {
        (void)stream.Write(
            *TDataBlockInterpreter::MakeInvokeReply(request, S_OK, {}, Variant::FromUtf8(arg)));
        continue;
      }
      asked[corrupt ? 0 : 1].push_back(arg);
      auto reply = TDataBlockInterpreter::MakeInvokeReply(
          request, S_OK, {}, Variant::Array(SafeArray::Bytes(arg.data(), arg.size())));
      if (!corrupt) {
        (void)stream.Write(*reply);
        continue;
      }
      replies.push_back(reply);
      if (replies.size() < 5) continue;
      // The whole batch in one send, the third with a signature no block has.
      std::string wire;
      for (size_t i = 0; i < replies.size(); ++i) {
        uint8_t* m = replies[i]->Memory();
        if (i == 2) m[1] = 0x12;
        wire.append(reinterpret_cast<const char*>(m), WireSize(replies[i]->DataSize()));
      }
      stream.socket().SendAll(wire.data(), wire.size());
      replies.clear();
    }
  }

  ListenSocket listener_;
  std::thread thread_;
};

TEST(VXSyncTest, ABadReplyInTheReadAheadCostsOnlyItsOwnFile) {
  CorruptingServer server;
  std::shared_ptr<TVXSync> source = TVXSync::Create("127.0.0.1:" + std::to_string(server.Port()));
  std::string settings;
  ASSERT_EQ(source->SyncParams("master=m\r\n", settings), S_OK);
  const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
  ASSERT_EQ(source->SendGetFiles(names), S_OK);
  for (const std::string& expected : names) {
    SCOPED_TRACE(expected);
    std::string name;
    Variant reply;
    const HRESULT hr = source->TakeGetFile(name, reply);
    EXPECT_EQ(name, expected);
    if (expected == "c") {
      EXPECT_TRUE(Failed(hr));
      ClearErrorInfo();
      continue;
    }
    ASSERT_EQ(hr, S_OK);
    const SafeArray& bytes = reply.Deref().Array();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.ByteCount()),
              expected);
  }
  EXPECT_EQ(source->PendingGetFiles(), 0u);
  // The files behind the bad reply were asked for again, on a new connection.
  source.reset();
  EXPECT_EQ(server.asked[1], (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(server.error_, "");
}

// A master of one file large enough to be streamed (no byte repeating at a
// power of 2) and one small one, served in process, and a source that has
// sent its settings.
struct LargeAndSmall {
  LargeAndSmall() : large((3 << 20) + 5, '\0') {
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 1021);
    morvex::testing::WriteFile(tmp.Path("m/large.bin"), large);
    morvex::testing::WriteFile(tmp.Path("m/small.txt"), "small");
    server = std::make_unique<morvex::testing::InProcessServer>(tmp.Root());
    source = TVXSync::Create(server->Text());
    std::string reply;
    settingsSent = source->SyncParams("master=m\r\n", reply) == S_OK;
  }
  morvex::testing::Sandbox tmp;
  std::string large;
  std::unique_ptr<morvex::testing::InProcessServer> server;
  std::shared_ptr<TVXSync> source;
  bool settingsSent = false;
};

TEST(VXSyncTest, LargeFilesAreHandedToTheSinkInPiecesSmallOnesComeWhole) {
  LargeAndSmall master;
  ASSERT_TRUE(master.settingsSent);
  const std::string& large = master.large;
  const std::shared_ptr<TVXSync>& source = master.source;
  for (int round = 0; round < 2; ++round) {  // the stream stays in step
    std::string got;
    int64_t announced = -1;
    int pieces = 0;
    const ISyncSource::FileSink sink = [&](int64_t size, const ContentSource& content) {
      announced = size;
      char buffer[256 * 1024];
      while (const size_t n = content.read(buffer, sizeof buffer)) {
        got.append(buffer, n);
        ++pieces;
      }
      return 42;
    };
    Variant result;
    bool streamed = false;
    int sinkResult = 0;
    ASSERT_EQ(source->GetFileStreamed("large.bin", sink, result, streamed, sinkResult), S_OK);
    EXPECT_TRUE(streamed);
    EXPECT_EQ(sinkResult, 42);
    EXPECT_EQ(announced, static_cast<int64_t>(large.size()));
    EXPECT_GT(pieces, 1);
    EXPECT_TRUE(got == large);
    EXPECT_TRUE(result.IsEmpty());

    // A sink that stops early leaves the rest to be dropped, not read as
    // the next reply.
    const ISyncSource::FileSink stops = [](int64_t, const ContentSource&) { return 5; };
    ASSERT_EQ(source->GetFileStreamed("large.bin", stops, result, streamed, sinkResult), S_OK);
    EXPECT_TRUE(streamed);
    EXPECT_EQ(sinkResult, 5);

    ASSERT_EQ(source->GetFileStreamed("small.txt", sink, result, streamed, sinkResult), S_OK);
    EXPECT_FALSE(streamed);
    EXPECT_EQ(result.Deref().Array().ByteCount(), 5u);
    ASSERT_EQ(source->GetFileStreamed("none.txt", sink, result, streamed, sinkResult), S_OK);
    EXPECT_FALSE(streamed);
    EXPECT_TRUE(result.Deref().IsNull());
  }
}

// The moved path: the bytes that came with the reply's head are written as
// they are, the rest is moved by the kernel; a file that refuses them gets
// its error, and either way the reply is taken to its end.
TEST(VXSyncTest, LargeFilesMoveStraightIntoAFileAndAFileThatRefusesLeavesTheStreamInStep) {
  if (!SocketToFile().Open()) GTEST_SKIP() << "this system cannot move socket bytes into a file";
  LargeAndSmall master;
  ASSERT_TRUE(master.settingsSent);
  const std::string& large = master.large;
  const std::shared_ptr<TVXSync>& source = master.source;
  struct Case {
    const char* what;
    int flags;
    size_t stopAfter;  // bytes after which the sink stops taking more
    int error;         // what the file answers
  };
  const Case cases[] = {
      {"a file open for writing", O_WRONLY | O_CREAT | O_TRUNC, SIZE_MAX, 0},
      {"a file open only for reading", O_RDONLY | O_CREAT, SIZE_MAX, EBADF},
      {"a sink that stops part way", O_WRONLY | O_CREAT | O_TRUNC, (1 << 20) + 7, 0},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = master.tmp.Path("out" + std::to_string(round++));
    const int fd = ::open(path.c_str(), c.flags, 0644);
    ASSERT_GE(fd, 0);
    size_t moved = 0;
    int firstError = 0;
    bool offered = false;
    const ISyncSource::FileSink sink = [&](int64_t, const ContentSource& content) {
      offered = static_cast<bool>(content.moveTo);
      if (!offered) return -1;
      // The sink keeps going after an error, so that both the bytes of the
      // head and the moved ones meet the refusing file.
      while (moved < c.stopAfter) {
        int error = 0;
        const size_t n = content.moveTo(fd, std::min<size_t>(c.stopAfter - moved, 1 << 20), error);
        if (error != 0 && firstError == 0) firstError = error;
        if (n == 0) break;
        moved += n;
      }
      return 0;
    };
    Variant result;
    bool streamed = false;
    int sinkResult = 0;
    ASSERT_EQ(source->GetFileStreamed("large.bin", sink, result, streamed, sinkResult), S_OK);
    ::close(fd);
    EXPECT_TRUE(streamed);
    ASSERT_TRUE(offered);
    EXPECT_EQ(firstError, c.error);
    const size_t expected = std::min(large.size(), c.stopAfter);
    EXPECT_EQ(moved, expected);
    if (c.error == 0) {
      EXPECT_TRUE(morvex::testing::ReadFile(path) == large.substr(0, expected));
    }
    // The next reply is read as a reply.
    ASSERT_EQ(source->GetFileStreamed("small.txt", sink, result, streamed, sinkResult), S_OK);
    EXPECT_FALSE(streamed);
    EXPECT_EQ(result.Deref().Array().ByteCount(), 5u);
  }
}

}  // namespace
}  // namespace morvex
