// The block stream as server-backed sync drives it: requests sent together,
// replies queued behind each other and read back one by one from what was
// received ahead, whole or dripping in, of every size around the size of
// the receive-ahead buffer.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "remote/transport.h"
#include "tests/remote/scripted_peer.h"

namespace morvex {
namespace {

std::vector<uint8_t> Pattern(size_t size, int seed) {
  std::vector<uint8_t> data(size);
  // The bytes wrap at 256: seed 1 gives 7, 38, 69 and so on. The seed shifts the start, so blocks
  // mixed up with each other show even where their sizes agree.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 31 + seed * 7);
  return data;
}

TDataBlockPtr Block(const std::vector<uint8_t>& data) {
  auto block = TDataBlock::Create(0xDB02);
  // Without data nothing is written, which leaves a block of just its header.
  if (!data.empty()) block->Write(data.data(), static_cast<int32_t>(data.size()));
  return block;
}

std::vector<uint8_t> DataOf(const TDataBlockPtr& block) {
  // DataSize does not count the header, so the data starts HeaderSize bytes into the memory and
  // runs for DataSize bytes.
  const uint8_t* p = block->Memory() + block->HeaderSize();
  return {p, p + block->DataSize()};
}

TEST(BlockPipelineTest, QueuedBlocksAreReadBackWholeAndInOrder) {
  // Sizes of the data areas, around the 256 KiB receive-ahead buffer (a
  // block of 256 KiB - 8 bytes fills it exactly with its header).
  constexpr size_t kBuffer = 256 * 1024;
  // With its 8-byte header, kBuffer - 7 is one byte too long for the buffer, and kBuffer + 1 is
  // too long even without it. Small and empty blocks between the large ones check that reading
  // resumes at the right byte.
  const std::vector<size_t> sizes = {0,           1,      100, kBuffer - 8,   3,  kBuffer - 7,
                                     kBuffer + 1, 300000, 5,   (1 << 20) + 3, 17, 0};
  std::vector<std::vector<uint8_t>> datas;
  std::vector<TDataBlockPtr> blocks;
  for (size_t i = 0; i < sizes.size(); ++i) {
    datas.push_back(Pattern(sizes[i], static_cast<int>(i)));
    blocks.push_back(Block(datas.back()));
  }
  for (bool dripping : {false, true}) {
    SCOPED_TRACE(dripping ? "dripping in" : "sent together");
    auto [reader, writer] = SocketPair();
    BlockStream out(std::move(writer));
    // The blocks come to over 2 MB, more than a socket can be expected to hold, so sending from
    // the reading thread could block for good. The catch inside matters because an exception
    // leaving a thread ends the program.
    std::thread sender([&] {
      try {
        if (!dripping) {
          EXPECT_GT(out.Write(blocks), 0);
        } else {
          std::vector<uint8_t> wire;
          for (const TDataBlockPtr& b : blocks) {
            wire.insert(wire.end(), b->Memory(), b->Memory() + b->HeaderSize() + b->DataSize());
          }
          // 1 and 7 split the first header, which is all of the empty first block; 9 is exactly
          // the second block with its one data byte. After that the pieces fall across block
          // borders.
          constexpr std::array<size_t, 6> kPieces = {1, 7, 9, 4093, 65537, 3};
          for (size_t at = 0, k = 0; at < wire.size(); ++k) {
            // The last piece is cut to what is left of the wire bytes.
            const size_t n = std::min(kPieces[k % kPieces.size()], wire.size() - at);
            out.socket().SendAll(wire.data() + at, n);
            at += n;
            if (k % 8 == 0) std::this_thread::yield();
          }
        }
      } catch (const ESocketError& e) {
        ADD_FAILURE() << e.what();  // the reader gave up first
      }
    });
    BlockStream in(std::move(reader));
    in.SetReadTimeout(10);
    for (size_t i = 0; i < datas.size(); ++i) {
      SCOPED_TRACE(i);
      const TDataBlockPtr block = in.Read(true);
      ASSERT_TRUE(block);
      EXPECT_EQ(block->Signature(), 0xDB02);
      EXPECT_TRUE(DataOf(block) == datas[i]) << "size " << block->DataSize();
    }
    sender.join();
    // All blocks have been read but the peer is still open, so a read that does not wait gives
    // null; only after the close below does reading raise an error.
    EXPECT_EQ(in.Read(false), nullptr);
    out.Close();
    try {
      (void)in.Read(true);
      ADD_FAILURE() << "no error after the peer closed";
    } catch (const ESocketConnectionError& e) {
      EXPECT_EQ(std::string(e.what()), std::string(SSocketReadError));
    }
  }
}

TEST(BlockPipelineTest, BlockReceivedAheadIsReturnedWithoutWaiting) {
  auto [reader, writer] = SocketPair();
  BlockStream out(std::move(writer));
  const auto first = Pattern(10, 1);
  const auto second = Pattern(20, 2);
  ASSERT_GT(out.Write(std::vector{Block(first), Block(second)}), 0);
  // 46 is 8 + 10 plus 8 + 20, both blocks with their headers. Both must have arrived before the
  // first read, or the second could not be received ahead; the loop gives up after about 5 s.
  for (int i = 0; i < 5000 && reader.Available() < 46; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  BlockStream in(std::move(reader));
  const TDataBlockPtr a = in.Read(true);
  ASSERT_TRUE(a);
  EXPECT_EQ(DataOf(a), first);
  // The socket is empty now; the second block waits in the stream.
  EXPECT_EQ(in.socket().Available(), 0u);
  // Read without waiting, and still a block comes back, because it is taken from the stream's
  // buffer and not from the socket.
  const TDataBlockPtr b = in.Read(false);
  ASSERT_TRUE(b);
  EXPECT_EQ(DataOf(b), second);
  EXPECT_EQ(in.Read(false), nullptr);
}

TEST(BlockPipelineTest, RestOfABlockThatNeverComesTimesOut) {
  auto [reader, writer] = SocketPair();
  // A header for 4 bytes and 2 of them: the rest is waited for, bounded.
  const uint8_t partial[] = {0x02, 0xDB, 0, 0, 4, 0, 0, 0, 0xAA, 0xBB};
  // The signature and the size go low byte first, so 02 DB reads as 0xDB02. The writer stays open,
  // so the read ends by timeout and not by a closed connection.
  writer.SendAll(partial, sizeof partial);
  BlockStream in(std::move(reader));
  in.SetReadTimeout(1);
  try {
    (void)in.Read(true);
    ADD_FAILURE() << "no error";
  } catch (const ESocketConnectionError& e) {
    EXPECT_EQ(std::string(e.what()), "Таймаут ожидания чтения данных из сокета (1 сек)");
  }
}

// Appends 0xEE to every outgoing block and counts them.
class CountingInterceptor : public IDataIntercept {
 public:
  // The counter belongs to the test, since the interceptor itself is made by the registered
  // factory and the test never sees it.
  explicit CountingInterceptor(std::atomic<int>& count) : count_(count) {}
  void ProcessIncoming(IDataBlock&) override {}
  void ProcessOutgoing(IDataBlock& block) override {
    ++count_;
    block.SetDataSize(block.DataSize() + 1);
    // DataSize already includes the new byte here: one byte of data becomes two, and the mark goes
    // to index 8 + 2 - 1 = 9. Memory is fetched after the resize, so no earlier pointer is used.
    block.Memory()[block.HeaderSize() + block.DataSize() - 1] = 0xEE;
  }

 private:
  std::atomic<int>& count_;
};

TEST(BlockPipelineTest, BlocksSentTogetherEachPassTheInterceptorAndArriveInOrder) {
  constexpr std::string_view kClass = "{6A1F3C22-9B4E-4D5A-8C7B-2E9F0D1A3B4C}";
  std::atomic<int> intercepted = 0;
  // The factory refers to the local counter, so the class must be unregistered before this test
  // returns.
  RegisterInterceptorClass(GUIDLiteral(kClass),
                           [&] { return std::make_shared<CountingInterceptor>(intercepted); });
  std::vector<std::vector<uint8_t>> seen;
  testing::ScriptedPeer peer([&](BlockStream& s) {
    for (int i = 0; i < 3; ++i) {
      const TDataBlockPtr b = s.Read(true);
      if (!b) return;
      seen.push_back(DataOf(b));
    }
    testing::ScriptedPeer::AwaitClose(s);
  });
  auto transport = std::make_unique<TSocketTransport>();
  transport->Address = "127.0.0.1";
  transport->Port = peer.Port();
  transport->InterceptGUID = std::string(kClass);
  transport->SetConnected(true);
  const std::vector<TDataBlockPtr> blocks = {Block({1}), Block({}), Block(Pattern(70000, 3))};
  // The result counts headers and the byte added to each block: 10 + 9 + 70009 = 70028.
  EXPECT_EQ(transport->SendBlocks(blocks), 8 + 2 + 8 + 1 + 8 + 70001);
  // The peer's script waits for the connection to close, so the transport has to go before Join;
  // seen is read only after Join, when the script no longer adds to it.
  transport.reset();
  peer.Join();
  UnregisterInterceptorClass(GUIDLiteral(kClass));
  EXPECT_EQ(peer.Error(), "");
  EXPECT_EQ(intercepted, 3);
  auto marked = [](std::vector<uint8_t> data) {
    data.push_back(0xEE);
    return data;
  };
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], marked({1}));
  EXPECT_EQ(seen[1], marked({}));
  EXPECT_TRUE(seen[2] == marked(Pattern(70000, 3)));
}

}  // namespace
}  // namespace morvex
