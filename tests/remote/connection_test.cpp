/*
 * Tests TSocketConnection over a loopback socket against a ScriptedPeer whose script plays the
 * server. A test builds the peer first, opens a client on its port, sends calls through proxies or
 * raw blocks, and checks results, exceptions and the state of the transport. What the server saw
 * is checked through EchoServer's counter after Join, so the client must have closed or freed its
 * object by then, or the script would still be waiting for a request. The later tests break the
 * exchange by timeout, reset or early destruction and check that the old socket is not used again.
 */
#include "remote/connection.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/remote/scripted_peer.h"
#include "tests/remote/test_util.h"

namespace morvex {
namespace {

using testing::Hex;
using testing::ScriptedPeer;
using testing::Signal;

// Returns a connection that is set up but still closed, so a test can add a server name or GUID
// before SetConnected(true). The timeout is in seconds, as the message expected by the timeout
// test shows.
std::unique_ptr<TSocketConnection> Connection(const ScriptedPeer& peer, int32_t timeout = 5) {
  auto c = std::make_unique<TSocketConnection>();
  c->SetAddress("127.0.0.1");
  c->Port = peer.Port();
  c->ReadTimeout = timeout;
  return c;
}

// Serves create-object with object 3, invoke by echoing its first argument,
// and records the free-object requests.
struct EchoServer {
  // Stays -1 until a free request arrives, which tells "never freed" apart from the number 3 that
  // Serve hands out. Tests read it after Join, when the script can no longer change it.
  std::atomic<int> freed = -1;
  void Serve(BlockStream& s) {
    TDataBlockInterpreter codec(nullptr);
    for (int i = 0; i < 100; ++i) {
      const TDataBlockPtr request = s.Read(true);
      // A null block means the client has closed its side, which is the normal end when no free
      // request comes.
      if (!request) return;
      switch (ActionOf(request->Signature())) {
        case ActionCreateObject: {
          auto reply = TDataBlock::Create(ResultSignature | ActionCreateObject);
          TDataBlockInterpreter::WriteObjectReference(3, *reply);
          s.Write(*reply);
          break;
        }
        case ActionInvoke: {
          const InvokeRequest call = codec.ReadInvokeRequest(*request);
          // An empty argument list is the trigger for an error reply, so one script serves both
          // the good and the failing call.
          if (call.params.args.empty()) {
            s.Write(*TDataBlockInterpreter::MakeErrorReply("x"));
          } else {
            s.Write(*TDataBlockInterpreter::MakeInvokeReply(call, S_OK, {}, call.params.args[0]));
          }
          break;
        }
        case ActionFreeObject:
          // A free request gets no reply and ends the script, so it has to be the last request a
          // test sends.
          freed = codec.ReadInt32(*request);
          return;
      }
    }
  }
};

// Calls DISPID 1 without an ExcepInfo. Errors that the peer reports by an error block come out as
// C++ exceptions, not as the returned HRESULT.
HRESULT Call(IDispatch& object, std::vector<Variant> args, Variant& result) {
  DispParams params;
  params.args = std::move(args);
  return object.Invoke(1, Guid{}, 0, DISPATCH_METHOD, params, &result, nullptr, nullptr);
}

TEST(SocketConnectionTest, DefaultsAndAddressRules) {
  TSocketConnection c;
  EXPECT_EQ(c.Port, 211);
  EXPECT_TRUE(c.Address().empty());
  EXPECT_TRUE(c.Host().empty());
  EXPECT_TRUE(c.InterceptGUID.empty());
  EXPECT_FALSE(c.Connected());
  c.SetAddress("10.0.0.1");
  // Address and host exclude each other: setting a non-empty one clears the other. Setting an
  // empty one clears only itself, so the address survives SetHost("") below.
  c.SetHost("srv1");
  EXPECT_EQ(c.Host(), "srv1");
  EXPECT_TRUE(c.Address().empty());
  c.SetAddress("10.0.0.1");
  EXPECT_TRUE(c.Host().empty());
  c.SetHost("");
  EXPECT_EQ(c.Address(), "10.0.0.1");
  c.SetAddress("");
  EXPECT_TRUE(c.Address().empty());
}

TEST(SocketConnectionTest, OpeningWithoutAddressOrAGoneServerLeavesItClosed) {
  TSocketConnection none;
  try {
    none.SetConnected(true);
    ADD_FAILURE();
  } catch (const ESocketConnectionError& e) {
    EXPECT_EQ(std::string(e.what()), std::string(sNoAddress));
  }
  EXPECT_FALSE(none.Connected());
  EXPECT_EQ(none.Transport(), nullptr);

  // Port 0 lets the system pick an unused port. The temporary listener is destroyed at the end of
  // the statement, so nothing accepts connections there when the client tries.
  int freePort;
  { freePort = ListenSocket::Listen("127.0.0.1", 0).Port(); }
  TSocketConnection refused;
  refused.SetHost("127.0.0.1");
  refused.Port = freePort;
  EXPECT_THROW(refused.SetConnected(true), ESocketError);
  EXPECT_FALSE(refused.Connected());
  EXPECT_EQ(refused.Transport(), nullptr);
}

TEST(SocketConnectionTest, CallsThroughTheServerObjectAndFreesItOnRelease) {
  EchoServer server;
  ScriptedPeer peer([&](BlockStream& s) { server.Serve(s); });
  auto connection = Connection(peer);
  connection->SetConnected(true);
  IDispatchPtr object = connection->CreateServerObject("{45A879B4-80B3-469B-9E07-FF1C56FF9803}");
  Variant result;
  EXPECT_EQ(Call(*object, {Variant::FromUtf8("Синхронизация")}, result), S_OK);
  EXPECT_EQ(result.Utf8(), "Синхронизация");

  // An error reply fails the call with the server's text; the connection goes on.
  try {
    (void)Call(*object, {}, result);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "x");
  }
  EXPECT_EQ(Call(*object, {Variant::Int32(42)}, result), S_OK);
  EXPECT_EQ(result.ToInt32(), 42);

  // The proxy goes first, because its release sends the free request over the open connection. In
  // the reverse order the proxy would be cut off and freed would stay -1.
  object.reset();
  connection.reset();  // closes the socket, so the peer's script ends
  peer.Join();
  EXPECT_EQ(server.freed, 3);
}

TEST(SocketConnectionTest, ConnectCreatesTheNamedServerAndFailsClosed) {
  EchoServer server;
  ScriptedPeer peer([&](BlockStream& s) { server.Serve(s); });
  auto connection = Connection(peer);
  // With a server named, opening the connection also creates its object, which AppServer then
  // holds.
  connection->ServerGUID = "{45A879B4-80B3-469B-9E07-FF1C56FF9803}";
  connection->SetConnected(true);
  EXPECT_EQ(connection->AppServer().Code(), varDispatch);
  // Closing has to release AppServer's object before the socket goes, otherwise the peer would not
  // see the free request for 3.
  connection->SetConnected(false);
  EXPECT_EQ(connection->Transport(), nullptr);
  connection.reset();
  peer.Join();
  EXPECT_EQ(server.freed, 3);

  // A create request answered with an error closes the transport again.
  ScriptedPeer refusing([](BlockStream& s) {
    if (s.Read(true)) s.Write(*TDataBlockInterpreter::MakeErrorReply("no such class"));
    ScriptedPeer::AwaitClose(s);
  });
  auto second = Connection(refusing);
  second->ServerName = "Nope.Server";
  EXPECT_THROW(second->SetConnected(true), Exception);
  EXPECT_FALSE(second->Connected());
  EXPECT_EQ(second->Transport(), nullptr);
}

TEST(SocketConnectionTest, TimeOutEndsTheTransportSoALateReplyIsNeverTaken) {
  Signal gaveUp;
  ScriptedPeer peer([&](BlockStream& s) {
    const TDataBlockPtr request = s.Read(true);
    if (!request) return;
    // Holds the reply back until the client has given up, so it is late by order of events and not
    // by a guessed delay.
    gaveUp.Wait();
    auto late = TDataBlock::Create(ResultSignature | ActionInvoke);
    // A complete, valid reply: status 0, then the result. If the client still read it, the second
    // call would succeed with the first call's answer.
    TDataBlockInterpreter::WriteValue(Variant::Int32(0), *late);
    TDataBlockInterpreter::WriteValue(Variant::FromUtf8("late"), *late);
    s.Write(*late);
    ScriptedPeer::AwaitClose(s);
  });
  auto connection = Connection(peer, 1);
  connection->SetConnected(true);
  TDataDispatch object(&connection->Interpreter(), 0);
  Variant result;
  try {
    (void)Call(object, {Variant::Int32(1)}, result);
    ADD_FAILURE();
  } catch (const ESocketConnectionError& e) {
    EXPECT_STREQ(e.what(), "Таймаут ожидания чтения данных из сокета (1 сек)");
  }
  gaveUp.Set();
  // The connection still counts as connected although its transport has ended. The next call
  // therefore fails with SReturnError and not with another timeout.
  EXPECT_TRUE(connection->Connected());
  try {
    (void)Call(object, {Variant::Int32(2)}, result);
    ADD_FAILURE();
  } catch (const ESocketConnectionError&) {
    ADD_FAILURE() << "the late reply was read";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), std::string(SReturnError));
  }
  EXPECT_TRUE(result.IsEmpty());
}

TEST(SocketConnectionTest, ReceiveFailureEndsTheTransportToo) {
  ScriptedPeer peer([&](BlockStream& s) {
    // Resets only after reading the request, so the failure meets the client while it waits for
    // the reply.
    if (s.Read(true)) s.socket().CloseWithReset();
  });
  auto connection = Connection(peer);
  connection->SetConnected(true);
  TDataDispatch object(&connection->Interpreter(), 0);
  Variant result;
  // A reset reaches the reader either as the socket's own error or, when the
  // connection is seen closed first, as the read error of the block: both are
  // socket-level failures and must end the transport.
  bool socketLevel = false;
  try {
    (void)Call(object, {Variant::Int32(1)}, result);
  } catch (const ESocketError&) {
    socketLevel = true;
  } catch (const ESocketConnectionError&) {
    socketLevel = true;
  }
  EXPECT_TRUE(socketLevel);
  try {
    (void)Call(object, {Variant::Int32(2)}, result);
    ADD_FAILURE();
  } catch (const ESocketError& e) {
    ADD_FAILURE() << "the broken socket was used again: " << e.what();
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), std::string(SReturnError));
  }
}

TEST(SocketConnectionTest, NonWaitingSendRaisesAWaitingErrorReply) {
  Signal sent;
  ScriptedPeer peer([&](BlockStream& s) {
    s.Write(*TDataBlockInterpreter::MakeErrorReply("server is going down"));
    sent.Set();
    ScriptedPeer::AwaitClose(s);
  });
  auto connection = Connection(peer);
  connection->SetConnected(true);
  // A non-waiting send only picks up what has already arrived. Without this wait it could run
  // before the error block was written and return null.
  ASSERT_TRUE(sent.Wait());
  auto free = TDataBlock::Create(CallSignature | ActionFreeObject);
  TDataBlockInterpreter::WriteValue(Variant::Int32(3), *free);
  try {
    (void)connection->Send(free, false);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "server is going down");
  }
  // Nothing else waits: the next non-waiting send returns nothing at once.
  EXPECT_EQ(connection->Send(free, false), nullptr);
}

TEST(SocketConnectionTest, ProxiesOutliveTheirConnectionSafely) {
  EchoServer server;
  ScriptedPeer peer([&](BlockStream& s) { server.Serve(s); });
  auto connection = Connection(peer);
  connection->SetConnected(true);
  IDispatchPtr object = connection->CreateServerObject("Sync.Server");
  // Destroying the connection detaches the proxy. Later calls return kRPC_E_DISCONNECTED without
  // throwing, and the release sends nothing, so freed keeps its -1.
  connection.reset();
  Variant result;
  EXPECT_EQ(Call(*object, {Variant::Int32(1)}, result), kRPC_E_DISCONNECTED);
  object.reset();
  peer.Join();
  EXPECT_EQ(server.freed, -1);
}

}  // namespace
}  // namespace morvex
