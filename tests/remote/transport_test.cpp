/*
 * Feeds hand-written bytes over real local sockets to TSocketTransport, and in one test to a bare
 * BlockStream, and checks which blocks, errors and connection states come out. In most tests a
 * ScriptedPeer lambda plays the server in its own thread while the test thread connects, sends and
 * receives. Scripts usually end by waiting for the client to close, so that the peer does not hang
 * up first. Destruction order matters: a transport declared after its peer closes first, which
 * ends that wait before the peer's destructor joins the thread. Locals that a script captures by
 * reference are declared before the peer for the same reason.
 */
#include "remote/transport.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>

#include "remote/interpreter.h"
#include "tests/remote/scripted_peer.h"
#include "tests/remote/test_util.h"

namespace morvex {
namespace {

using testing::Hex;
using testing::ScriptedPeer;

// Writes straight to the socket, so wrong lengths and signatures go out exactly as spelled. Header
// numbers are little-endian: "02 DB 00 00 01 00 00 00 07" is signature 0xDB02, length 1 and the
// data byte 07.
void SendRaw(BlockStream& peer, const std::string& hex) {
  const auto bytes = Hex(hex);
  peer.socket().SendAll(bytes.data(), bytes.size());
}

// The peer already listens when its constructor returns, so the port is known and a connection can
// queue before its thread reaches Accept. The timeout is in seconds.
std::unique_ptr<TSocketTransport> ConnectTo(const ScriptedPeer& peer, int32_t timeout = 5) {
  auto transport = std::make_unique<TSocketTransport>();
  transport->Address = "127.0.0.1";
  transport->Port = peer.Port();
  transport->ReadTimeout = timeout;
  transport->SetConnected(true);
  return transport;
}

// Runs f, expecting an error of type E with exactly this message.
template <class E, class F>
void ExpectError(F&& f, const std::string& message) {
  // The handler for E comes first, so an object of a class derived from E also passes if its text
  // matches. Any other standard exception is reported as a failure and does not end the test.
  try {
    f();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), message);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong error type: " << e.what();
  }
}

TEST(SocketTransportTest, EmptyBlockIsReturnedWithoutFurtherReads) {
  ScriptedPeer peer([](BlockStream& s) {
    // A zero length means that nothing follows. A transport that still tried to read data would
    // run into the timeout, since the peer stays connected and silent.
    SendRaw(s, "02 DB 00 00 00 00 00 00");
    ScriptedPeer::AwaitClose(s);
  });
  auto transport = ConnectTo(peer);
  const TDataBlockPtr block = transport->Receive(true, 0);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->Signature(), 0xDB02);
  EXPECT_EQ(block->DataSize(), 0);
}

TEST(SocketTransportTest, SplitHeaderIsReadWhole) {
  ScriptedPeer peer([](BlockStream& s) {
    // The first piece ends inside the four signature bytes. The second completes the header, with
    // length 2, and brings only the first data byte. The pauses make it likely that the reader
    // meets each piece separately.
    SendRaw(s, "02 DB 00");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SendRaw(s, "00 02 00 00 00 AB");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SendRaw(s, "CD");
    ScriptedPeer::AwaitClose(s);
  });
  auto transport = ConnectTo(peer);
  const TDataBlockPtr block = transport->Receive(true, 0);
  ASSERT_TRUE(block);
  EXPECT_EQ(testing::DataBytes(*block), Hex("AB CD"));
}

TEST(SocketTransportTest, ReadFailures) {
  struct Case {
    const char* name;
    std::string hex;  // sent, then the peer closes
    bool connectionError;
    std::string message;
  };
  const std::string readError(SSocketReadError);
  const std::string invalid(SInvalidDataPacket);
  // The flag separates failures of the connection from a block that is merely unacceptable. FF FF
  // FF FF is read as the signed length -1, and FF FF FF 7F as 2147483647, which is refused by the
  // limit before any data is awaited.
  const std::vector<Case> cases = {
      {"header then close", "02 DB 00 00 04 00 00 00", true, readError},
      {"close inside the data", "02 DB 00 00 04 00 00 00 01 02", true, readError},
      {"close inside the header", "02 DB 00 00 04", true, readError},
      {"close before anything", "", true, readError},
      {"negative length", "02 DB 00 00 FF FF FF FF", true, invalid + ": Read eof"},
      {"length above the default limit", "02 DB 00 00 FF FF FF 7F", true,
       invalid + " (Sign: DB02, Len: 2147483647): more than the limit of 1073741824 bytes"},
      {"invalid signature, then close", "34 12 00 00 14 00 00 00 AA BB CC", false,
       invalid + " (Sign: 1234, Len: 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&](BlockStream& s) {
      SendRaw(s, c.hex);
      // Closes only the sending direction: the client sees the end of the stream after the queued
      // bytes, while the peer can still notice the client closing.
      s.socket().ShutdownWrite();
      ScriptedPeer::AwaitClose(s);
    });
    auto transport = ConnectTo(peer);
    if (c.connectionError) {
      ExpectError<ESocketConnectionError>([&] { (void)transport->Receive(true, 0); }, c.message);
    } else {
      // ExpectError would also accept a class derived from the expected one, so this case has its
      // own handlers: a connection error must fail here even if its text matches.
      try {
        (void)transport->Receive(true, 0);
        ADD_FAILURE() << "no error";
      } catch (const ESocketConnectionError& e) {
        ADD_FAILURE() << "not a connection error: " << e.what();
      } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
}

TEST(SocketTransportTest, InvalidSignatureDropsTheGarbageAndTheStreamGoesOn) {
  ScriptedPeer peer([&](BlockStream& s) {
    std::string garbage = "34 12 00 00 14 00 00 00";
    // Twenty filler bytes, matching the length 0x14 in the invalid header.
    for (int i = 0; i < 20; ++i) garbage += " 5A";
    SendRaw(s, garbage);
    // The valid reply is held back until the request arrives. Sent earlier, it could be queued
    // behind the garbage and be dropped with it.
    const TDataBlockPtr request = s.Read(true);
    if (!request || request->Signature() != 0xDA05) return;
    SendRaw(s, "02 DB 00 00 01 00 00 00 07");
    ScriptedPeer::AwaitClose(s);
  });
  auto transport = ConnectTo(peer);
  try {
    (void)transport->Receive(true, 0);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), std::string(SInvalidDataPacket) + " (Sign: 1234, Len: 20)");
  }
  EXPECT_TRUE(transport->Connected());
  // A block without data is just its header, hence 8 bytes sent.
  EXPECT_EQ(transport->Send(TDataBlock::Create(0xDA05)), 8);
  const TDataBlockPtr reply = transport->Receive(true, 0);
  ASSERT_TRUE(reply);
  EXPECT_EQ(testing::DataBytes(*reply), Hex("07"));
}

TEST(SocketTransportTest, GarbageIsDroppedUpToTheDiscardLimit) {
  struct Case {
    size_t garbage;  // bytes waiting behind the invalid header
    bool overLimit;
  };
  // The most that may be dropped behind an invalid header. The cases sit exactly on the limit, one
  // byte above it and well beyond it.
  constexpr size_t kLimit = size_t{kDiscardChunkLimit} * kDiscardChunkSize;
  constexpr std::array<Case, 3> cases{{{kLimit, false}, {kLimit + 1, true}, {300 * 1024, true}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.garbage);
    // A local pair, so that all of the garbage is queued before the read starts.
    auto [reader, writer] = SocketPair();
    // Asks for room for 1 MiB, so that the largest case, 300 * 1024 + 8 = 307208 bytes, can be
    // queued while nobody reads.
    writer.SetSendBuffer(1 << 20);
    std::vector<uint8_t> bytes(8 + c.garbage, 0x5A);
    std::memcpy(bytes.data(), Hex("34 12 00 00 14 00 00 00").data(), 8);
    // Sending has its own thread because SendAll could block if the buffers turn out smaller; the
    // test thread then still reaches its bounded wait. The capture with an initializer is needed
    // because writer is a structured binding.
    std::thread sender([&writer = writer, &bytes] {
      try {
        writer.SendAll(bytes.data(), bytes.size());
      } catch (const ESocketError&) {
        // The reader closed first: the test has already failed below.
      }
    });
    for (int i = 0; i < 5000 && reader.Available() < bytes.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(reader.Available(), bytes.size());
    BlockStream stream(std::move(reader));
    if (c.overLimit) {
      ExpectError<ESocketConnectionError>([&] { (void)stream.Read(true); },
                                          std::string(SSocketReadError) + ": ReceiveFlush limit");
    } else {
      try {
        (void)stream.Read(true);
        ADD_FAILURE() << "no error";
      } catch (const ESocketConnectionError& e) {
        ADD_FAILURE() << e.what();
      } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string(SInvalidDataPacket) + " (Sign: 1234, Len: 20)");
      }
      EXPECT_EQ(stream.socket().Available(), 0u);
    }
    // Closing the reading end before the join lets a sender that is still blocked fail and finish,
    // so the join cannot hang.
    stream.Close();
    sender.join();
  }
}

TEST(SocketTransportTest, WaitingTimesOutAndPollingReturnsAtOnce) {
  // Keeps the peer connected but silent, so that the client meets a timeout and not a closed
  // connection. It is declared before the peer because the script uses it until the thread is
  // joined.
  testing::Signal done;
  ScriptedPeer peer([&](BlockStream&) { done.Wait(); });
  auto transport = ConnectTo(peer, 1);
  EXPECT_EQ(transport->Receive(false, 0), nullptr);
  ExpectError<ESocketConnectionError>([&] { (void)transport->Receive(true, 0); },
                                      "Таймаут ожидания чтения данных из сокета (1 сек)");
  // Without this the peer's destructor would sit out the signal's own bound of about 10 seconds.
  done.Set();
}

TEST(SocketTransportTest, OversizedLengthIsRefusedAndTheConnectionClosed) {
  ScriptedPeer peer([](BlockStream& s) {
    // The length bytes 01 04 00 00 are 0x401 = 1025, one more than the limit set below.
    SendRaw(s, "02 DB 00 00 01 04 00 00");
    ScriptedPeer::AwaitClose(s);
  });
  auto transport = ConnectTo(peer);
  transport->MaxBlockLength = 1024;
  EXPECT_THROW((void)transport->Receive(true, 0), ESocketConnectionError);
  EXPECT_FALSE(transport->Connected());
  // Only the refusal itself throws. On the closed transport a receive gives null and a send
  // reports 0 bytes.
  EXPECT_EQ(transport->Receive(true, 0), nullptr);
  EXPECT_EQ(transport->Send(TDataBlock::Create(0xDA05)), 0);
}

TEST(SocketTransportTest, ConnectErrors) {
  TSocketTransport none;
  ExpectError<ESocketConnectionError>([&] { none.SetConnected(true); }, std::string(sNoAddress));
  EXPECT_FALSE(none.Connected());

  int freePort;
  {
    // Borrows a free port and releases it at the end of the scope, so that the connection below
    // finds no listener there.
    ListenSocket probe = ListenSocket::Listen("127.0.0.1", 0);
    freePort = probe.Port();
  }
  TSocketTransport refused;
  refused.Host = "127.0.0.1";
  refused.Port = freePort;
  ExpectError<ESocketError>(
      [&] { refused.SetConnected(true); },
      "Cannot connect to 127.0.0.1:" + std::to_string(freePort) + ": Connection refused");
  EXPECT_FALSE(refused.Connected());

  TSocketTransport unknown;
  // The top-level domain "invalid" is reserved and never resolves.
  unknown.Host = "no-such-host.invalid";
  EXPECT_THROW(unknown.SetConnected(true), ESocketError);
}

// Appends a mark byte to every block, 0xEE on the way in and 0xEF on the way
// out, and sets bit 16 of outgoing signatures.
class MarkingInterceptor : public IDataIntercept {
 public:
  void ProcessIncoming(IDataBlock& block) override { Mark(block, 0xEE); }
  void ProcessOutgoing(IDataBlock& block) override {
    block.SetSignature(block.Signature() | 0x10000);
    Mark(block, 0xEF);
  }

 private:
  static void Mark(IDataBlock& block, uint8_t mark) {
    // The size grows first and Memory() is asked for afterwards, since growing may move the
    // buffer. With an 8-byte header and no data, the size becomes 1 and the mark lands at index 8
    // + 1 - 1 = 8.
    block.SetDataSize(block.DataSize() + 1);
    block.Memory()[block.HeaderSize() + block.DataSize() - 1] = mark;
  }
};

TEST(SocketTransportTest, InterceptorSeesEveryBlockWhenItsClassIsRegistered) {
  constexpr std::string_view kClass = "{2C2B9B01-1F0B-439D-9026-9025664A0310}";
  std::atomic<int> created = 0;
  RegisterInterceptorClass(GUIDLiteral(kClass), [&] {
    ++created;
    return std::make_shared<MarkingInterceptor>();
  });
  std::atomic<int32_t> seenSignature = 0;
  // A plain vector written by the peer's thread, so it may be read only after Join.
  std::vector<uint8_t> seenData;
  ScriptedPeer peer([&](BlockStream& s) {
    if (const TDataBlockPtr b = s.Read(true)) {
      seenSignature = b->Signature();
      seenData = testing::DataBytes(*b);
    }
    SendRaw(s, "02 DB 00 00 01 00 00 00 07");
    ScriptedPeer::AwaitClose(s);
  });
  auto transport = std::make_unique<TSocketTransport>();
  transport->Host = "127.0.0.1";
  transport->Port = peer.Port();
  // The same identifier as the registered one but in lower case: the lookup must not depend on the
  // case of the digits.
  transport->InterceptGUID = "{2c2b9b01-1f0b-439d-9026-9025664a0310}";
  transport->SetConnected(true);
  transport->Send(TDataBlock::Create(0xDA05));
  const TDataBlockPtr reply = transport->Receive(true, 0);
  // Done before the first assertion that can leave the test, because the registered factory refers
  // to the local counter.
  UnregisterInterceptorClass(GUIDLiteral(kClass));
  ASSERT_TRUE(reply);
  EXPECT_EQ(testing::DataBytes(*reply), Hex("07 EE"));
  EXPECT_EQ(created, 1);
  // Closing the client ends the peer's AwaitClose, so the Join that follows returns promptly.
  transport.reset();
  peer.Join();
  EXPECT_EQ(seenSignature, 0x1DA05);
  // The Length field was written after the interceptor grew the block.
  EXPECT_EQ(seenData, Hex("EF"));
}

TEST(SocketTransportTest, UnavailableInterceptorIsTriedOnceAndBlocksTravelUnchanged) {
  struct Case {
    const char* name;
    std::string guid;
    bool registerThrowing;
  };
  const std::vector<Case> cases = {
      {"class not registered", "{2C2B9B01-1F0B-439D-9026-9025664A0310}", false},
      {"malformed identifier", "2C2B9B01-1F0B", false},
      {"factory fails", "{00000000-1111-2222-3333-444444444444}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> attempts = 0;
    if (c.registerThrowing) {
      RegisterInterceptorClass(*StringToGUID(c.guid), [&]() -> std::shared_ptr<IDataIntercept> {
        ++attempts;
        throw Exception("cannot create");
      });
    }
    ScriptedPeer peer([&](BlockStream& s) {
      for (int i = 0; i < 2; ++i) {
        const TDataBlockPtr b = s.Read(true);
        if (!b) return;
        s.Write(*b);
      }
      ScriptedPeer::AwaitClose(s);
    });
    auto transport = ConnectTo(peer);
    transport->InterceptGUID = c.guid;
    // The second round shows that a failed attempt is remembered: the throwing factory must still
    // have been called only once. The peer echoes each block, so a change made in either direction
    // would show in the comparison of whole images.
    for (int i = 0; i < 2; ++i) {
      auto block = testing::BlockOf(0xDA02, Hex("03 00 00 00 01 00 00 00"));
      transport->Send(block);
      EXPECT_TRUE(transport->InterceptorTried());
      const TDataBlockPtr echo = transport->Receive(true, 0);
      ASSERT_TRUE(echo);
      EXPECT_EQ(testing::Bytes(*echo), testing::Bytes(*block));
    }
    EXPECT_FALSE(transport->HasInterceptor());
    if (c.registerThrowing) {
      EXPECT_EQ(attempts, 1);
      UnregisterInterceptorClass(*StringToGUID(c.guid));
    }
  }
}

}  // namespace
}  // namespace morvex
