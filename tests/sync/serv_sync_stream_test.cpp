// Large files fetched from a server go from the socket to the temporary
// target file in pieces: through our server they arrive byte-identical in
// every list kind, and a scripted server whose large replies are garbled,
// malformed or cut off fails that file alone and leaves its target as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "base/safe_call.h"
#include "base/string_list.h"
#include "hashlist/md5.h"
#include "platform/file_ops.h"
#include "platform/os_error.h"
#include "remote/interpreter.h"
#include "remote/protocol.h"
#include "remote/sync_ids.h"
#include "remote/transport.h"
#include "remote/variant.h"
#include "remote/vx_sync.h"
#include "sync/serv_sync.h"
#include "tests/remote/scripted_peer.h"
#include "tests/support/in_process_server.h"
#include "tests/support/recording_front.h"
#include "tests/support/sandbox.h"
#include "tests/support/small_tmpfs.h"
#include "tests/support/tree.h"

namespace morvex {
namespace {

using morvex::testing::InProcessServer;
using morvex::testing::ReadFile;
using morvex::testing::RecordingFront;
using morvex::testing::Sandbox;
using morvex::testing::SmallTmpfs;
using morvex::testing::SnapshotTree;
using morvex::testing::TreeDiff;
using morvex::testing::WriteFile;
namespace fs = std::filesystem;

// Larger than the piece the client streams in and than the size above which
// it streams, and not a multiple of either; no byte repeats at a power of 2.
std::string Large(size_t size, int seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 4099 + seed) & 255);
  return data;
}

std::unique_ptr<TServSync> Engine(const std::shared_ptr<RecordingFront>& front,
                                  const fs::path& target, const std::string& list) {
  auto engine = std::make_unique<TServSync>(front);
  StringList& s = engine->Settings();
  s.SetValue("dir", target.string());
  s.SetValue("master", "m");
  if (!list.empty()) s.SetValue("list", list);
  s.SetValue("error", "0");
  engine->LoadSettings(s);
  return engine;
}

TEST(ServSyncStreamTest, LargeFilesThroughTheServerArriveByteIdenticalInEveryListKind) {
  InstallSafeCallErrorHook();
  Sandbox tmp;
  const fs::path master = tmp.Path("root/m");
  const fs::path target = tmp.Path("target");
  WriteFile(master / "huge.bin", Large((5 << 20) + 12345, 1));
  WriteFile(master / "sub" / "edge.bin", Large((1 << 20) + 1, 2));
  WriteFile(master / "small.txt", "small");
  // The server's side takes the interceptor too; it outlives the server.
  std::atomic<int64_t> largest = 0;
  InProcessServer server(tmp.Path("root"));
  auto front = std::make_shared<RecordingFront>();
  for (const char* list : {"", "files.md5", "files.sfv"}) {
    SCOPED_TRACE(list);
    fs::remove_all(target);
    // A replaced file too, larger than its replacement.
    WriteFile(target / "huge.bin", Large(6 << 20, 3));
    auto engine = Engine(front, target, list);
    engine->SetSource(TVXSync::Create(server.Text()));
    engine->Sync();
    EXPECT_EQ(engine->FailedCount(), 0);
    EXPECT_EQ(TreeDiff(SnapshotTree(target, {list, "files.csv"}), SnapshotTree(master)), "");
  }

  // An interceptor sees every block whole, the large ones too.
  class Watching : public IDataIntercept {
   public:
    explicit Watching(std::atomic<int64_t>& largest) : largest_(largest) {}
    void ProcessIncoming(IDataBlock& block) override {
      int64_t seen = largest_;
      while (seen < block.DataSize() && !largest_.compare_exchange_weak(seen, block.DataSize())) {
      }
    }
    void ProcessOutgoing(IDataBlock&) override {}

   private:
    std::atomic<int64_t>& largest_;
  };
  RegisterInterceptorClass(GUIDLiteral(InterceptorClassID),
                           [&] { return std::make_shared<Watching>(largest); });
  fs::remove_all(target);
  fs::create_directories(target);
  auto engine = Engine(front, target, "files.md5");
  engine->SetSource(TVXSync::Create(server.Text()));
  engine->Sync();
  UnregisterInterceptorClass(GUIDLiteral(InterceptorClassID));
  EXPECT_EQ(engine->FailedCount(), 0);
  EXPECT_EQ(TreeDiff(SnapshotTree(target, {"files.md5"}), SnapshotTree(master)), "");
  EXPECT_GT(largest, 5 << 20);
}

// A sync server played by the test: the object is created, the settings
// come back as sent, the list is `list`, and each file's reply block is
// what `reply` builds, sent up to the given number of bytes (the peer
// closes after a block it sends only in part).
class FakeServer {
 public:
  using Reply = std::function<std::pair<TDataBlockPtr, size_t>(const std::string& name)>;
  FakeServer(std::string list, Reply reply)
      : peer_([list = std::move(list), reply = std::move(reply)](BlockStream& s) {
          TDataBlockInterpreter codec(nullptr);
          while (TDataBlockPtr call = s.Read(true)) {
            const int32_t action = ActionOf(call->Signature());
            if (action == ActionFreeObject) continue;
            if (action == ActionCreateObject) {
              auto answer = TDataBlock::Create(ResultSignature | ActionCreateObject);
              TDataBlockInterpreter::WriteObjectReference(1, *answer);
              s.Write(*answer);
              continue;
            }
            (void)codec.ReadInt32(*call);  // the object
            const int32_t dispId = codec.ReadInt32(*call);
            (void)codec.ReadInt32(*call);  // flags
            (void)codec.ReadValue(*call);  // result wanted
            (void)codec.ReadInt32(*call);  // one argument
            (void)codec.ReadInt32(*call);  // none named
            const std::string argument = codec.ReadValue(*call).Utf8();
            TDataBlockPtr answer;
            size_t sent = SIZE_MAX;
            if (dispId == DispSyncParams || argument.empty()) {
              answer = TDataBlock::Create(ResultSignature | ActionInvoke);
              TDataBlockInterpreter::WriteInt32(0, *answer);
              TDataBlockInterpreter::WriteValue(
                  dispId == DispSyncParams
                      ? Variant::FromUtf8(argument)
                      : Variant::Array(SafeArray::Bytes(list.data(), list.size())),
                  *answer);
            } else {
              std::tie(answer, sent) = reply(argument);
            }
            const size_t whole = WireSize(answer->DataSize());
            if (sent < whole) {
              s.socket().SendAll(answer->Memory(), sent);
              return;
            }
            s.Write(*answer);
          }
        }) {}
  [[nodiscard]] std::string Text() const { return "127.0.0.1:" + std::to_string(peer_.Port()); }

 private:
  testing::ScriptedPeer peer_;
};

TDataBlockPtr FileReply(const std::string& content) {
  auto block = TDataBlock::Create(ResultSignature | ActionInvoke);
  TDataBlockInterpreter::WriteInt32(0, *block);
  TDataBlockInterpreter::WriteValue(
      Variant::Array(SafeArray::Bytes(content.data(), content.size())), *block);
  return block;
}

TEST(ServSyncStreamTest, BadLargeRepliesFailThatFileAloneAndLeaveItsTargetAsItWas) {
  InstallSafeCallErrorHook();
  const std::string good = Large(3 << 20, 4);
  const std::string other = Large((2 << 20) + 7, 5);
  struct Case {
    const char* what;
    std::function<TDataBlockPtr()> bad;
    size_t sent;  // of the bad reply's bytes
    int calls;    // for b.bin: a content that does not match is asked for again
    bool later;   // the files after it still arrive (the stream stayed in step)
  };
  const std::vector<Case> cases = {
      {"same size, other bytes",
       [&] {
         std::string garbled = good;
         garbled[good.size() / 2] ^= 1;
         return FileReply(garbled);
       },
       SIZE_MAX, 2, true},
      {"fewer bytes than the list's", [&] { return FileReply(good.substr(0, good.size() - 4096)); },
       SIZE_MAX, 2, true},
      {"a byte count that is not what the block holds",
       [&] {
         auto block = FileReply(good);
         uint8_t* count = block->Memory() + kBlockHeaderSize + 8 + 16;
         count[0] ^= 1;
         return block;
       },
       SIZE_MAX, 1, true},
      {"cut off part way", [&] { return FileReply(good); }, (1 << 20) + 3000, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox tmp;
    const fs::path target = tmp.Path("target");
    WriteFile(target / "b.bin", "old b");
    const std::string list = MD5OfString(other) + " *a.bin\r\n" + MD5OfString(good) +
                             " *b.bin\r\n" + MD5OfString(other) + " *c.bin\r\n";
    std::map<std::string, int> calls;
    FakeServer server(list, [&](const std::string& name) {
      ++calls[name];
      return name == "b.bin" ? std::pair(c.bad(), c.sent) : std::pair(FileReply(other), SIZE_MAX);
    });
    auto front = std::make_shared<RecordingFront>();
    auto engine = Engine(front, target, "files.md5");
    engine->SetSource(TVXSync::Create(server.Text()));
    engine->Sync();
    EXPECT_EQ(calls["b.bin"], c.calls);
    EXPECT_EQ(ReadFile(target / "b.bin"), "old b");
    EXPECT_EQ(ReadFile(target / "a.bin"), other);
    std::map<std::string, std::string> expected = {{"a.bin", other}, {"b.bin", "old b"}};
    if (c.later) {
      expected["c.bin"] = other;
      EXPECT_EQ(engine->FailedCount(), 1);
    } else {
      EXPECT_EQ(engine->FailedCount(), 2);  // c.bin finds the connection gone
    }
    // Nothing else: no temporary is left behind, the list is not stored.
    EXPECT_EQ(TreeDiff(SnapshotTree(target), expected), "");
  }
}

TEST(ServSyncStreamTest, AFullDiskPartWayFailsThatFileAndTheNextStillArrives) {
  InstallSafeCallErrorHook();
  const std::string large = Large(3 << 20, 6);
  struct Case {
    const char* list;
    std::string text;
  };
  // A digest list makes the bytes pass through the client to be hashed; with
  // time and size alone they are moved into the file by the kernel.
  const Case cases[] = {
      {"files.md5", MD5OfString(large) + " *a.bin\r\n" + MD5OfString("c") + " *c.bin\r\n"},
      {"files.csv", "a.bin;132000000000000000;" + std::to_string(large.size()) +
                        "\r\nc.bin;132000000000000000;1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    Sandbox tmp;
    const fs::path target = tmp.Path("target");
    SmallTmpfs disk(target, "2m");
    FaultyFileOps faulty;
    ScopedFileOps scoped(faulty);
    // Without a mount the write fails before it takes anything: the reply is
    // then dropped unread.
    if (!disk.Mounted()) faulty.Fail(FileOp::Write, "/a.bin", ENOSPC);
    FakeServer server(c.text, [&](const std::string& name) {
      return std::pair(FileReply(name == "a.bin" ? large : "c"), SIZE_MAX);
    });
    auto front = std::make_shared<RecordingFront>();
    auto engine = Engine(front, target, c.list);
    engine->SetSource(TVXSync::Create(server.Text()));
    engine->Sync();
    EXPECT_EQ(engine->FailedCount(), 1);
    EXPECT_TRUE(front->SawPart(SysErrorMessage(ENOSPC), nfError));
    EXPECT_EQ(TreeDiff(SnapshotTree(target), {{"c.bin", "c"}}), "");
  }
}

}  // namespace
}  // namespace morvex
