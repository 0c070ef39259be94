// The server's side of the block protocol, spoken to with raw blocks over
// loopback: object creation, member look-up, invocation, and what the server
// does with malformed, oversized, stalled and excess connections.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "remote/interpreter.h"
#include "remote/protocol.h"
#include "remote/sync_ids.h"
#include "tests/support/in_process_server.h"
#include "tests/support/raw_socket.h"
#include "tests/support/sandbox.h"
#include "tests/support/tree.h"

namespace morvex {
namespace {

using morvex::testing::InProcessServer;
using morvex::testing::Sandbox;
using morvex::testing::WriteFile;

// One block from the server. The signature is taken off the header and kept here, while reads from
// the block start at the payload.
struct Reply {
  int32_t signature = 0;
  TDataBlockPtr block;
};

// A blocking loopback client that speaks raw blocks. Every wait is bounded.
class RawClient {
 public:
  // source: the loopback address to connect from (127.x.y.z), so that one
  // test can be several client addresses.
  explicit RawClient(int port, const char* source = nullptr) {
    fd_ = morvex::testing::RawSocket();
    // The source address has to be bound before connect, which would otherwise choose one itself.
    // Its port stays 0, so the kernel picks a free one.
    if (source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, source, &from.sin_addr);
      EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failure is only recorded, because a constructor cannot use ASSERT. Tests ask Connected()
    // or notice at the first reply.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) morvex::testing::RawClose(fd_);
  }
  [[nodiscard]] bool Connected() const { return connected_; }

  void SendRaw(const void* data, size_t size) {
    // A short send counts as a failure. ASSERT leaves only this function, so the calling test runs
    // on after it.
    ASSERT_EQ(morvex::testing::RawSend(fd_, data, size), static_cast<long>(size));
  }
  // Memory() starts with the block's header, so the size to send is the wire size and not just
  // that of the payload.
  void Send(TDataBlock& block) {
    uint8_t* m = block.Memory();
    SendRaw(m, WireSize(block.DataSize()));
  }

  // The next block, or nothing when the server closed or sent nothing within
  // the limit.
  std::optional<Reply> Read(int limitSec = 20) {
    // Eight bytes of header: the signature and then the payload length, four bytes each.
    uint8_t header[8];
    if (!ReadExact(header, 8, limitSec)) return std::nullopt;
    Reply r;
    int32_t length = 0;
    std::memcpy(&r.signature, header, 4);
    std::memcpy(&length, header + 4, 4);
    std::vector<uint8_t> data(static_cast<size_t>(length));
    if (!ReadExact(data.data(), data.size(), limitSec)) return std::nullopt;
    r.block = TDataBlock::Create(r.signature);
    // A block without payload is valid and is returned empty.
    if (!data.empty()) r.block->Write(data.data(), static_cast<int32_t>(data.size()));
    return r;
  }

  // True when the server closes the connection within the limit.
  bool WaitClosed(int limitSec = 20) {
    // Whatever still arrives is thrown away, so a test can wait for the end without reading
    // outstanding replies first.
    uint8_t buf[256];
    for (;;) {
      if (!morvex::testing::RawWaitReadable(fd_, limitSec * 1000)) return false;
      const long n = morvex::testing::RawRecv(fd_, buf, sizeof(buf));
      // Zero is an orderly close and a negative value an error such as a reset. Both mean that the
      // connection is over.
      if (n <= 0) return true;
    }
  }

 private:
  // TCP may deliver a block in pieces, so this loops until size bytes are there. The limit applies
  // to each wait and starts again after each piece, so a slow sender can take longer than limitSec
  // in total. A close in the middle gives false.
  bool ReadExact(uint8_t* data, size_t size, int limitSec) {
    size_t got = 0;
    while (got < size) {
      if (!morvex::testing::RawWaitReadable(fd_, limitSec * 1000)) return false;
      const long n = morvex::testing::RawRecv(fd_, data + got, size - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
};

// The signature combines the call marker with the action, and the payload is the class id as a
// single string value.
TDataBlockPtr CreateRequest(std::string_view classId) {
  auto b = TDataBlock::Create(CallSignature | ActionCreateObject);
  TDataBlockInterpreter::WriteValue(Variant::FromUtf8(classId), *b);
  return b;
}

// Builds the payload in the order the server reads it: object number, member id, the fixed 1, the
// result flag, the argument count, the fixed 0, then the arguments. Calling member 99 of object 7
// without arguments therefore writes 7, 99, 1, true, 0, 0.
TDataBlockPtr InvokeRequestBlock(int32_t object, int32_t dispId, const std::vector<Variant>& args,
                                 bool wantResult = true) {
  auto b = TDataBlock::Create(CallSignature | ActionInvoke);
  for (int32_t v : {object, dispId, 1}) TDataBlockInterpreter::WriteValue(Variant::Int32(v), *b);
  TDataBlockInterpreter::WriteValue(Variant::Bool(wantResult), *b);
  TDataBlockInterpreter::WriteValue(Variant::Int32(static_cast<int32_t>(args.size())), *b);
  TDataBlockInterpreter::WriteValue(Variant::Int32(0), *b);
  for (const Variant& a : args) TDataBlockInterpreter::WriteValue(a, *b);
  return b;
}

// The object number of a successful create-object reply.
int32_t CreateObject(RawClient& c) {
  c.Send(*CreateRequest(SyncServerClassID));
  auto r = c.Read();
  // No reply, a closed connection and an error reply all become -1, so callers need only test for
  // a number of at least 0.
  if (!r || r->signature != (ResultSignature | ActionCreateObject)) return -1;
  TDataBlockInterpreter codec(nullptr);
  int32_t type = 0;
  // Takes the value apart by hand: the type tag first, then the object number, four bytes each.
  // The number counts only if the tag says varDispatch.
  r->block->Read(&type, 4);
  int32_t number = -1;
  r->block->Read(&number, 4);
  return type == varDispatch ? number : -1;
}

std::string ErrorText(const Reply& r) {
  TDataBlockInterpreter codec(nullptr);
  return codec.ReadValue(*r.block).Utf8();
}

class ServerProtocolTest : public ::testing::Test {
 protected:
  // Runs before the test body starts its server. The sandbox root is the server's root, so the
  // directory m is the master that clients name as master=m.
  void SetUp() override {
    WriteFile(tmp_.Path("m/a.txt"), "hello");
    WriteFile(tmp_.Path("m/sub/b.txt"), "world!");
  }
  Sandbox tmp_;
  TDataBlockInterpreter codec_{nullptr};
};

// All names go over one connection, so this also shows that a refused class leaves the connection
// usable.
TEST_F(ServerProtocolTest, CreatesOnlyTheSyncServerClass) {
  InProcessServer server(tmp_.Root());
  RawClient c(server.Port());
  ASSERT_TRUE(c.Connected());
  struct Case {
    std::string name;
    bool created;
  };
  // The class id must be found whatever the case of its letters.
  std::string lower(SyncServerClassID);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const std::vector<Case> cases = {
      {std::string(SyncServerClassID), true},
      {lower, true},
      {std::string(InterceptorClassID), false},
      {"{00000000-0000-0000-0000-000000000000}", false},
      {"Some.ProgID", false},
      {"", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c.Send(*CreateRequest(k.name));
    auto r = c.Read();
    ASSERT_TRUE(r);
    if (k.created) {
      EXPECT_EQ(r->signature, ResultSignature | ActionCreateObject);
      Variant v = codec_.ReadValue(*r->block);
      EXPECT_EQ(v.Code(), varDispatch);
    } else {
      EXPECT_EQ(r->signature, ResultSignature | ActionError);
      EXPECT_NE(ErrorText(*r).find("not served"), std::string::npos);
    }
  }
}

TEST_F(ServerProtocolTest, LooksUpMemberNames) {
  InProcessServer server(tmp_.Root());
  RawClient c(server.Port());
  const int32_t obj = CreateObject(c);
  ASSERT_GE(obj, 0);
  struct Case {
    const char* name;
    HRESULT hr;
    // Not looked at for a name that is unknown.
    int32_t dispId;
  };
  static constexpr Case kCases[] = {
      {"SyncParams", S_OK, 1}, {"GetFile", S_OK, 2}, {"PutItem", S_OK, 3},
      {"GetItem", S_OK, 4},    {"getfile", S_OK, 2}, {"Nothing", kDISP_E_UNKNOWNNAME, 0},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    auto b = TDataBlock::Create(CallSignature | ActionGetIDs);
    TDataBlockInterpreter::WriteValue(Variant::Int32(obj), *b);
    TDataBlockInterpreter::WriteValue(Variant::FromUtf8(k.name), *b);
    c.Send(*b);
    auto r = c.Read();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->signature, ResultSignature | ActionGetIDs);
    // The status comes first. The member id is read only after S_OK, and the lookup ignores case:
    // getfile gives 2 just as GetFile does.
    EXPECT_EQ(codec_.ReadInt32(*r->block), k.hr);
    if (k.hr == S_OK) {
      EXPECT_EQ(codec_.ReadInt32(*r->block), k.dispId);
    }
  }
}

// The steps build on each other: the object keeps the master chosen by SyncParams, so the same
// GetFile call gives different results before and after it. The order of the calls must be kept.
TEST_F(ServerProtocolTest, InvokesMembersAndRemembersTheMaster) {
  InProcessServer server(tmp_.Root());
  RawClient c(server.Port());
  const int32_t obj = CreateObject(c);
  ASSERT_GE(obj, 0);
  // One request and its reply. It uses EXPECT because ASSERT cannot be used in a lambda that
  // returns a value.
  auto call = [&](int32_t object, int32_t dispId, const std::vector<Variant>& args) {
    c.Send(*InvokeRequestBlock(object, dispId, args));
    auto r = c.Read();
    EXPECT_TRUE(r);
    return r;
  };
  // Before SyncParams there is no master: GetFile gives Null.
  auto r = call(obj, DispGetFile, {Variant::FromUtf8("")});
  ASSERT_EQ(r->signature, ResultSignature | ActionInvoke);
  // An invoke reply holds the status and then the result, and each read moves on through the
  // block, so the status has to be read first.
  EXPECT_EQ(codec_.ReadInt32(*r->block), S_OK);
  EXPECT_TRUE(codec_.ReadValue(*r->block).IsNull());
  // An unknown master: an empty settings reply.
  r = call(obj, DispSyncParams, {Variant::FromUtf8("master=nope\r\n")});
  EXPECT_EQ(codec_.ReadInt32(*r->block), S_OK);
  // An unknown master is no failure of the call: the status is S_OK and only the empty text tells
  // the client.
  EXPECT_EQ(codec_.ReadValue(*r->block).Utf8(), "");
  // A known one: the client's settings back, unchanged (no descriptor).
  const std::string settings = "master=m\r\nlist=files.csv\r\n";
  r = call(obj, DispSyncParams, {Variant::FromUtf8(settings)});
  EXPECT_EQ(codec_.ReadInt32(*r->block), S_OK);
  EXPECT_EQ(codec_.ReadValue(*r->block).Utf8(), settings);
  // The file and the list of that master.
  r = call(obj, DispGetFile, {Variant::FromUtf8("sub\\b.txt")});
  EXPECT_EQ(codec_.ReadInt32(*r->block), S_OK);
  Variant bytes = codec_.ReadValue(*r->block);
  ASSERT_TRUE(bytes.IsArray());
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(bytes.Array().Data()), bytes.Array().ByteCount()),
      "world!");
  // The empty name asks for the list of the current master. The same request gave Null before
  // SyncParams.
  r = call(obj, DispGetFile, {Variant::FromUtf8("")});
  EXPECT_EQ(codec_.ReadInt32(*r->block), S_OK);
  Variant list = codec_.ReadValue(*r->block);
  ASSERT_TRUE(list.IsArray());
  const std::string text(reinterpret_cast<const char*>(list.Array().Data()),
                         list.Array().ByteCount());
  // The list names files relative to the master, with backslashes between directories and a
  // semicolon after the name.
  EXPECT_NE(text.find("a.txt;"), std::string::npos) << text;
  EXPECT_NE(text.find("sub\\b.txt;"), std::string::npos) << text;
  // Names that leave the master, and missing files: Null.
  for (const char* name : {"..\\m\\a.txt", "sub\\..\\..\\m\\a.txt", "/etc/passwd", "nope",
                           "x\nforged line", "y\u009B2Jcleared"}) {
    SCOPED_TRACE(name);
    r = call(obj, DispGetFile, {Variant::FromUtf8(name)});
    // A refused name looks like a missing file to the client: S_OK with Null, not an error block.
    EXPECT_EQ(codec_.ReadInt32(*r->block), S_OK);
    EXPECT_TRUE(codec_.ReadValue(*r->block).IsNull());
  }
  // Each refusal is one log line, whatever the name held.
  for (const std::string& line : server.Log()) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  }
  // The line feed in the name became a question mark, so it could not start a second log line.
  EXPECT_TRUE(server.LogHas("x?forged line"));
  // U+009B is a control character that some terminals take as the start of an escape sequence. It
  // takes two bytes in UTF-8 but is logged as a single question mark.
  EXPECT_TRUE(server.LogHas("y?2Jcleared"));
  // A member that does not exist, an object that does not exist, a bad
  // argument: refused, the connection goes on.
  r = call(obj, 99, {});
  // An unknown member is reported through the status, while the unknown object and the wrong
  // argument type below get an error block.
  EXPECT_EQ(codec_.ReadInt32(*r->block), kDISP_E_MEMBERNOTFOUND);
  r = call(obj + 100, DispGetFile, {Variant::FromUtf8("a.txt")});
  EXPECT_EQ(r->signature, ResultSignature | ActionError);
  r = call(obj, DispGetFile, {Variant::Int32(5)});
  EXPECT_EQ(r->signature, ResultSignature | ActionError);
  // Freeing the object: no reply; afterwards the number is unknown.
  auto f = TDataBlock::Create(CallSignature | ActionFreeObject);
  TDataBlockInterpreter::WriteValue(Variant::Int32(obj), *f);
  // Nothing is read after this. If the server did answer, the next Read would return that answer
  // in place of the GetFile reply.
  c.Send(*f);
  r = call(obj, DispGetFile, {Variant::FromUtf8("a.txt")});
  EXPECT_EQ(r->signature, ResultSignature | ActionError);
}

TEST_F(ServerProtocolTest, OtherCallShapesOfGetFile) {
  WriteFile(tmp_.Path("m/large.bin"), std::string(400000, 'L'));  // beyond the inline size
  InProcessServer server(tmp_.Root());
  RawClient c(server.Port());
  const int32_t obj = CreateObject(c);
  // The object must know its master before files can be fetched. The reply is read so that the
  // next Read gets the right block.
  c.Send(*InvokeRequestBlock(obj, DispSyncParams, {Variant::FromUtf8("master=m\r\n")}));
  ASSERT_TRUE(c.Read());
  for (const char* name : {"a.txt", "large.bin"}) {
    SCOPED_TRACE(name);
    // No result wanted: the status alone.
    c.Send(*InvokeRequestBlock(obj, DispGetFile, {Variant::FromUtf8(name)}, false));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(codec_.ReadInt32(*r->block), S_OK);
    // Nothing may follow the status, neither a Null nor the file's bytes.
    EXPECT_EQ(r->block->Remaining(), 0);
    // The name by reference: it comes back before the result.
    auto ref = std::make_shared<Variant>(Variant::FromUtf8(name));
    c.Send(*InvokeRequestBlock(obj, DispGetFile, {Variant::ByRef(ref)}));
    r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(codec_.ReadInt32(*r->block), S_OK);
    // Order in the block: status, the argument passed by reference, the result. Reading the result
    // first would yield the name.
    EXPECT_EQ(codec_.ReadValue(*r->block).Utf8(), name);
    Variant bytes = codec_.ReadValue(*r->block);
    ASSERT_TRUE(bytes.IsArray());
    // Converted to std::string to compare the text, since comparing two const char pointers would
    // compare addresses.
    EXPECT_EQ(bytes.Array().ByteCount(), std::string(name) == "a.txt" ? 5u : 400000u);
  }
}

TEST_F(ServerProtocolTest, RequestsSentAheadAreAnsweredInOrder) {
  InProcessServer server(tmp_.Root());
  RawClient c(server.Port());
  const int32_t obj = CreateObject(c);
  c.Send(*InvokeRequestBlock(obj, DispSyncParams, {Variant::FromUtf8("master=m\r\n")}));
  ASSERT_TRUE(c.Read());
  // Requests with the expected contents, where an empty string stands for Null. The neighbours
  // differ, so swapped replies would be noticed, and a.txt comes twice to cover a repeated
  // request.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"sub\\b.txt", "world!"}, {"a.txt", "hello"}, {"nope", ""}, {"a.txt", "hello"}};
  // All four requests are sent before the first reply is read. The replies carry no request
  // number, so their order is the only link between the two.
  for (const auto& f : files)
    c.Send(*InvokeRequestBlock(obj, DispGetFile, {Variant::FromUtf8(f.first)}));
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(codec_.ReadInt32(*r->block), S_OK);
    Variant v = codec_.ReadValue(*r->block);
    if (content.empty()) {
      EXPECT_TRUE(v.IsNull());
    } else {
      ASSERT_TRUE(v.IsArray());
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.Array().Data()), v.Array().ByteCount()),
                content);
    }
  }
}

TEST_F(ServerProtocolTest, MalformedRequestGetsAnErrorReplyAndTheConnectionGoesOn) {
  InProcessServer server(tmp_.Root());
  RawClient c(server.Port());
  const int32_t obj = CreateObject(c);
  ASSERT_GE(obj, 0);
  // A string that announces more characters than the block holds, an empty
  // invoke, an unknown action, a result block sent as a request.
  std::vector<TDataBlockPtr> bad;
  auto b = TDataBlock::Create(CallSignature | ActionCreateObject);
  // A string value that claims 1000 characters but has a single word of data behind it, 12 bytes
  // in all.
  const int32_t words[] = {varOleStr, 1000, 0x41};
  // Written raw, because the codec would store the string's true length.
  b->Write(words, sizeof(words));
  bad.push_back(b);
  bad.push_back(TDataBlock::Create(CallSignature | ActionInvoke));
  bad.push_back(TDataBlock::Create(CallSignature | 0x33));
  bad.push_back(TDataBlock::Create(ResultSignature | ActionInvoke));
  for (auto& block : bad) {
    c.Send(*block);
    auto r = c.Read();
    ASSERT_TRUE(r);
    // Each of these blocks has a correct header and length, so the server still knows where the
    // next one starts and can keep the connection.
    EXPECT_EQ(r->signature, ResultSignature | ActionError);
  }
  EXPECT_GE(CreateObject(c), 0);
}

TEST_F(ServerProtocolTest, BrokenFramingIsAnsweredAndClosed) {
  InProcessServer server(tmp_.Root());
  struct Case {
    const char* what;
    int32_t signature;
    int32_t length;
  };
  // Here the header itself is wrong, so the start of the next block cannot be known. The oversized
  // case announces 104857600 bytes.
  static constexpr Case kCases[] = {
      {"invalid signature", 0x1234, 20},
      {"oversized", CallSignature | ActionInvoke, 100 << 20},
      {"negative length", CallSignature | ActionInvoke, -1},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    // A new connection for each case, because the server closes it after the error.
    RawClient c(server.Port());
    int32_t header[2] = {k.signature, k.length};
    // Only the header is sent, so the reply must come without waiting for the announced payload.
    c.SendRaw(header, sizeof(header));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->signature, ResultSignature | ActionError);
    EXPECT_TRUE(c.WaitClosed());
  }
  RawClient after(server.Port());
  EXPECT_GE(CreateObject(after), 0);
}

TEST_F(ServerProtocolTest, StalledAndIdleClientsTimeOutWithoutHoldingOthersUp) {
  // One second for each limit, well below the 20 seconds the client waits for a close.
  InProcessServer server(tmp_.Root(), [](auto& o) {
    o.idleTimeout = 1;
    o.ioTimeout = 1;
  });
  RawClient half(server.Port());
  // Three of the eight header bytes: this client has begun a block and does not finish it, whereas
  // the silent one never begins. The server logs the two cases differently.
  const uint8_t partial[3] = {0x04, 0xDA, 0x00};
  half.SendRaw(partial, sizeof(partial));
  RawClient silent(server.Port());
  // Served while the other two hang.
  RawClient busy(server.Port());
  EXPECT_GE(CreateObject(busy), 0);
  EXPECT_TRUE(half.WaitClosed());
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_TRUE(server.LogHas("stalled"));
  EXPECT_TRUE(server.LogHas("idle"));
}

TEST_F(ServerProtocolTest, TwoHundredConnectionsAtOnce) {
  InProcessServer server(tmp_.Root(), [](auto& o) { o.maxPerPeer = 0; });
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.Port()));
    ASSERT_TRUE(clients.back()->Connected()) << i;
  }
  // Everything is sent before anything is read, so the requests are pending on all connections
  // together.
  for (auto& c : clients) c->Send(*CreateRequest(SyncServerClassID));
  int created = 0;
  for (auto& c : clients) {
    auto r = c->Read();
    if (r && r->signature == (ResultSignature | ActionCreateObject)) ++created;
  }
  EXPECT_EQ(created, 200);
}

TEST_F(ServerProtocolTest, ConnectionsBeyondTheLimitAreRefusedWithAReason) {
  InProcessServer server(tmp_.Root(), [](auto& o) {
    o.maxConnections = 5;
    o.maxPerPeer = 0;
  });
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(std::make_unique<RawClient>(server.Port()));
    // The completed exchange proves that the server has taken the connection on, so all five slots
    // are surely in use before the extra client comes.
    ASSERT_GE(CreateObject(*held.back()), 0);
  }
  RawClient extra(server.Port());
  // The extra client has sent nothing: the refusal comes by itself, ahead of any request.
  auto r = extra.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->signature, ResultSignature | ActionError);
  EXPECT_NE(ErrorText(*r).find("busy"), std::string::npos);
  EXPECT_TRUE(extra.WaitClosed());
  // Destroying the clients closes their sockets, but the server notices this in its own time,
  // hence the retries.
  held.clear();
  // Once the held connections are gone, new ones are served again.
  bool served = false;
  // Up to 200 attempts with 20 ms between them, about four seconds of sleep at most. Each attempt
  // uses a new connection, since a refused one is closed.
  for (int attempt = 0; attempt < 200 && !served; ++attempt) {
    RawClient again(server.Port());
    served = CreateObject(again) >= 0;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
}

TEST_F(ServerProtocolTest, ConnectionsPerAddressAreLimitedAndTheLastSlotsKeptForNewAddresses) {
  // 8 slots, 3 per address; the last slot only goes to an address holding
  // none yet.
  InProcessServer server(tmp_.Root(), [](auto& o) {
    o.maxConnections = 8;
    o.maxPerPeer = 3;
  });
  struct Case {
    const char* from;
    const char* refusal;  // nullptr: served
  };
  // The order matters, as each served row keeps its slot. Address .2 takes three and is refused a
  // fourth, .3 takes the next three and .4 the seventh. One slot is then left: .4 already holds a
  // connection and is refused, .5 holds none and gets it, and .6 finds all eight taken.
  static constexpr Case kCases[] = {
      {"127.0.0.2", nullptr},
      {"127.0.0.2", nullptr},
      {"127.0.0.2", nullptr},
      {"127.0.0.2", "Too many connections from 127.0.0.2"},
      {"127.0.0.3", nullptr},
      {"127.0.0.3", nullptr},
      {"127.0.0.3", nullptr},
      {"127.0.0.4", nullptr},
      {"127.0.0.4", "kept for new clients"},
      {"127.0.0.5", nullptr},
      {"127.0.0.6", "busy"},
  };
  std::vector<std::unique_ptr<RawClient>> held;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.from);
    auto client = std::make_unique<RawClient>(server.Port(), c.from);
    ASSERT_TRUE(client->Connected());
    if (!c.refusal) {
      // Waits for a reply before the next row connects, so the server's count is up to date by
      // then.
      ASSERT_GE(CreateObject(*client), 0);
      // Keeps the connection open, and with it the slot. Refused clients are dropped at the end of
      // their round.
      held.push_back(std::move(client));
      continue;
    }
    auto r = client->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->signature, ResultSignature | ActionError);
    EXPECT_NE(ErrorText(*r).find(c.refusal), std::string::npos) << ErrorText(*r);
  }
}

// The fetch hook stands in for anything unexpected thrown while a request is
// served (an exception of no known type gets past the request's own handler).
TEST_F(ServerProtocolTest, AConnectionThatFailsUnexpectedlyEndsAloneAndIsLogged) {
  InProcessServer server(tmp_.Root());
  // The hook is given the requested file name. Throwing an int gets past handlers for
  // std::exception, and returning true lets other files be served as usual.
  server.Server().SetFetchHook([](const std::string& name) -> bool {
    if (name == "boom") throw 42;
    return true;
  });
  RawClient healthy(server.Port());
  // Created before the failure, so its later use shows that objects of other connections survive.
  const int32_t kept = CreateObject(healthy);
  ASSERT_GE(kept, 0);
  RawClient failing(server.Port());
  const int32_t obj = CreateObject(failing);
  failing.Send(*InvokeRequestBlock(obj, DispSyncParams, {Variant::FromUtf8("master=m\r\n")}));
  ASSERT_TRUE(failing.Read());
  failing.Send(*InvokeRequestBlock(obj, DispGetFile, {Variant::FromUtf8("boom")}));
  // Waits for the close alone and does not check for an error reply.
  EXPECT_TRUE(failing.WaitClosed());
  // The other client is still served, and so are new ones.
  healthy.Send(*InvokeRequestBlock(kept, DispSyncParams, {Variant::FromUtf8("master=m\r\n")}));
  ASSERT_TRUE(healthy.Read());
  healthy.Send(*InvokeRequestBlock(kept, DispGetFile, {Variant::FromUtf8("a.txt")}));
  auto r = healthy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(codec_.ReadInt32(*r->block), S_OK);
  EXPECT_EQ(codec_.ReadValue(*r->block).Array().ByteCount(), 5u);
  RawClient later(server.Port());
  EXPECT_GE(CreateObject(later), 0);
  EXPECT_TRUE(server.LogHas("ended: unknown error"));
}

TEST_F(ServerProtocolTest, StopEndsIdleConnections) {
  auto server = std::make_unique<InProcessServer>(tmp_.Root());
  RawClient c(server->Port());
  // One completed request makes sure the connection is being served and is now waiting for the
  // next when Stop comes.
  ASSERT_GE(CreateObject(c), 0);
  server->Stop();  // returns only after every connection thread has ended
  EXPECT_TRUE(c.WaitClosed());
  // The server object outlives Stop, so its count can still be asked for.
  EXPECT_EQ(server->Server().ActiveConnections(), 0);
}

}  // namespace
}  // namespace morvex
