// morvex-server under attack, as a child process on 127.0.0.1: clients that
// drip their requests a byte at a time from several addresses, and clients
// that ask for a large file and never read the reply. Meanwhile an ordinary
// morvex client must still synchronise, and the server's memory stays
// bounded. Each test prints the figures it saw.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "remote/interpreter.h"
#include "remote/protocol.h"
#include "remote/sync_ids.h"
#include "tests/support/built_server.h"
#include "tests/support/process.h"
#include "tests/support/sandbox.h"
#include "tests/support/tree.h"

namespace morvex {
namespace {

using morvex::testing::BuiltServer;
using morvex::testing::ProcessOptions;
using morvex::testing::ProcessResult;
using morvex::testing::RunProgram;
using morvex::testing::Sandbox;
using morvex::testing::SnapshotTree;
using morvex::testing::TreeDiff;
using morvex::testing::WriteFile;
namespace fs = std::filesystem;

// A connected loopback socket from the given source address; -1 when the
// connection failed.
int ConnectFrom(const char* source, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void SendBlock(int fd, TDataBlock& block) {
  uint8_t* m = block.Memory();
  const size_t size = WireSize(block.DataSize());
  ASSERT_EQ(send(fd, m, size, MSG_NOSIGNAL), static_cast<ssize_t>(size));
}

class ServerAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Path("root");
    for (int i = 0; i < 30; ++i) {
      WriteFile(root_ + "/app/d" + std::to_string(i % 3) + "/f" + std::to_string(i),
                std::string(static_cast<size_t>(1000 + i), static_cast<char>('a' + i % 26)));
    }
    tmp_.Write("t/App.ini", "[source]\r\nmaster=app\r\nlist=files.md5\r\n");
  }

  // An ordinary client's sync of t/ from the server, checked whole.
  void OrdinaryClientSyncs(const BuiltServer& server) {
    ProcessOptions options;
    options.cwd = tmp_.Root();
    options.limitSeconds = 60;
    const ProcessResult r =
        RunProgram({MORVEX_BIN, "sync", "t/App.ini", "-server", server.Text()}, options);
    ASSERT_EQ(r.exitCode, 0) << r.Output() << "\n" << server.Log();
    EXPECT_EQ(TreeDiff(SnapshotTree(tmp_.Path("t"), {"App.ini", "files.md5"}),
                       SnapshotTree(root_ + "/app")),
              "");
  }

  Sandbox tmp_;
  std::string root_;
};

// Connections that announce a 1 MiB request and then send a byte every
// 100 ms, from four addresses, as many of them as the server has slots; a
// dropped attacker connects again at once.
TEST_F(ServerAttackTest, DrippingClientsNeitherStarveAnOrdinaryClientNorHoldTheirSlots) {
  constexpr int kSlots = 16;
  BuiltServer server(root_, {"--max-connections", std::to_string(kSlots), "--max-per-peer", "4",
                             "--io-timeout", "2"});
  ASSERT_NE(server.Port(), 0) << server.Log();
  static constexpr const char* kAttackers[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  struct Drip {
    int fd = -1;
    size_t sent = 0;
  };
  // One more per address than the per-address limit allows.
  std::vector<Drip> drips(kSlots + 4);
  std::atomic<bool> stop{false};
  std::atomic<int> dropped{0};
  std::atomic<int> held{0};
  std::atomic<size_t> longest{0};  // bytes the longest-lived drip got in
  std::thread attack([&] {
    uint8_t header[8];
    const int32_t signature = CallSignature | ActionInvoke;
    const int32_t length = 1 << 20;
    std::memcpy(header, &signature, 4);
    std::memcpy(header + 4, &length, 4);
    while (!stop) {
      int open = 0;
      for (size_t i = 0; i < drips.size(); ++i) {
        Drip& d = drips[i];
        if (d.fd < 0) {
          d.fd = ConnectFrom(kAttackers[i % 4], server.Port());
          d.sent = 0;
        }
        if (d.fd < 0) continue;
        const uint8_t byte = d.sent < 8 ? header[d.sent] : 0;
        char sink[256];
        const bool gone = send(d.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1 ||
                          recv(d.fd, sink, sizeof sink, MSG_DONTWAIT) >= 0;
        if (gone) {
          // Refused (the reply is waiting) or closed by the server.
          longest = std::max(longest.load(), d.sent);
          close(d.fd);
          d.fd = -1;
          ++dropped;
          continue;
        }
        ++d.sent;
        if (d.sent > 8) ++open;
      }
      held = std::max(held.load(), open);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (Drip& d : drips) {
      if (d.fd >= 0) close(d.fd);
    }
  });
  // Let the attack take every slot it can, then sync while it goes on.
  while (held.load() < kSlots - 3 && dropped.load() < 1000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  OrdinaryClientSyncs(server);
  // Every dripping connection is dropped within one I/O time-out of its
  // first byte, however it spreads the rest.
  for (int i = 0; i < 600 && server.Log().find("stalled inside a block") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop = true;
  attack.join();
  const std::string log = server.Log();
  EXPECT_NE(log.find("stalled inside a block"), std::string::npos) << log;
  EXPECT_NE(log.find("Too many connections from 127.0.0."), std::string::npos) << log;
  std::cout << "[ drip attack: " << held.load() << " connections held at most of " << kSlots
            << " slots, " << dropped.load() << " attacker connections refused or dropped, "
            << "the longest-lived got " << longest.load() << " bytes in; "
            << "server peak " << server.PeakKiB() << " KiB ]" << std::endl;
  EXPECT_EQ(server.Terminate(), 0);
}

// Forty clients ask for a 60 MiB file, by value and by reference, and do
// not read the replies; the server's memory must not grow with them.
TEST_F(ServerAttackTest, ClientsThatDoNotReadLargeRepliesCostNoMemory) {
  // In a master of its own: the ordinary client below syncs "app" and must
  // not have to fetch 60 MiB within the short I/O time-out on a busy machine.
  const fs::path big = root_ + "/big/big.bin";
  fs::create_directories(big.parent_path());
  { std::ofstream out(big, std::ios::binary); }
  fs::resize_file(big, 60 << 20);
  BuiltServer server(root_, {"--max-per-peer", "0", "--io-timeout", "5"});
  ASSERT_NE(server.Port(), 0) << server.Log();
  const long before = server.PeakKiB();
  std::vector<int> clients;
  for (int i = 0; i < 40; ++i) {
    // Each from an address of its own, so no log line of theirs is held back.
    const std::string from = "127.0.1." + std::to_string(i + 1);
    const int fd = ConnectFrom(from.c_str(), server.Port());
    ASSERT_GE(fd, 0);
    // The smallest receive buffer, so the replies stay with the server.
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    auto create = TDataBlock::Create(CallSignature | ActionCreateObject);
    TDataBlockInterpreter::WriteValue(Variant::FromUtf8(SyncServerClassID), *create);
    SendBlock(fd, *create);
    auto invoke = [&](int32_t dispId, const Variant& arg) {
      auto b = TDataBlock::Create(CallSignature | ActionInvoke);
      for (int32_t v : {1, dispId, 1}) TDataBlockInterpreter::WriteValue(Variant::Int32(v), *b);
      TDataBlockInterpreter::WriteValue(Variant::Bool(true), *b);
      TDataBlockInterpreter::WriteValue(Variant::Int32(1), *b);
      TDataBlockInterpreter::WriteValue(Variant::Int32(0), *b);
      TDataBlockInterpreter::WriteValue(arg, *b);
      SendBlock(fd, *b);
    };
    invoke(DispSyncParams, Variant::FromUtf8("master=big\r\n"));
    Variant name = Variant::FromUtf8("big.bin");
    invoke(DispGetFile, i % 2 ? Variant::ByRef(std::make_shared<Variant>(name)) : name);
    clients.push_back(fd);
  }
  // The ordinary client is served meanwhile.
  OrdinaryClientSyncs(server);
  const long peak = server.PeakKiB();
  // The stalled replies end at the I/O time-out (the server's close stays
  // queued behind the unread bytes, so its log is what tells).
  auto ended = [&] {
    const std::string log = server.Log();
    int n = 0;
    for (size_t at = log.find("reply not sent"); at != std::string::npos;
         at = log.find("reply not sent", at + 1)) {
      ++n;
    }
    return n;
  };
  for (int i = 0; i < 600 && ended() < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(ended(), 40) << server.Log();
  for (int fd : clients) close(fd);
  std::cout << "[ 40 clients not reading a 60 MiB file: server peak " << peak << " KiB (" << before
            << " KiB at start) ]" << std::endl;
  RecordProperty("server_peak_kib", static_cast<int>(peak));
  EXPECT_LT(peak, 256 * 1024);
  EXPECT_EQ(server.Terminate(), 0);
}

}  // namespace
}  // namespace morvex
