/*
 * Tests the TDataBlock container and the reuse of large ByteBuffer memory. A block is an 8-byte
 * header, with the signature at offset 0 and the data length at offset 4, followed by data that
 * separate read and write positions walk through. Positions count from the start of the header, so
 * an empty block has both at 8. The tests fill a block, take its bytes by Memory, Stream or
 * TakeBuffer, and load it back from raw input. The last test depends on process-wide state, the
 * one spare buffer, and clears it before and after.
 */
#include "remote/data_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/errors.h"
#include "platform/socket.h"

namespace morvex {
namespace {

std::vector<uint8_t> Image(TDataBlock& block) {
  // Memory has to be called before the bytes are copied, since it writes the current length into
  // the header.
  const uint8_t* p = block.Memory();
  return {p, p + block.HeaderSize() + block.DataSize()};
}

TEST(DataBlockTest, NewBlockIsAnEightByteHeaderWithLengthZero) {
  TDataBlock block;
  EXPECT_EQ(block.DataSize(), 0);
  EXPECT_EQ(block.ReadPos(), 8);
  EXPECT_EQ(block.WritePos(), 8);
  block.SetSignature(CallSignature | ActionFreeObject);
  // The signature 0xDA05 is stored low byte first, giving 05 DA.
  EXPECT_EQ(Image(block), (std::vector<uint8_t>{0x05, 0xDA, 0, 0, 0, 0, 0, 0}));
}

TEST(DataBlockTest, MemoryBringsTheLengthFieldUpToDate) {
  TDataBlock block;
  const std::array<uint8_t, 12> data{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(block.Write(data.data(), 12), 12);
  EXPECT_EQ(block.DataSize(), 12);
  const uint8_t* memory = block.Memory();
  EXPECT_EQ(std::vector<uint8_t>(memory + 4, memory + 8), (std::vector<uint8_t>{0x0C, 0, 0, 0}));
  EXPECT_EQ(std::memcmp(memory + 8, data.data(), 12), 0);
}

TEST(DataBlockTest, ClearKeepsTheSignature) {
  TDataBlock block;
  block.SetSignature(0xDB02);
  const int32_t value = 7;
  block.Write(&value, 4);
  int32_t read;
  // Moves the read position to 12, so that its return to 8 after Clear is really tested.
  block.Read(&read, 4);
  block.Clear();
  EXPECT_EQ(block.Signature(), 0xDB02);
  EXPECT_EQ(block.DataSize(), 0);
  EXPECT_EQ(block.ReadPos(), 8);
  EXPECT_EQ(block.WritePos(), 8);
}

TEST(DataBlockTest, ReadAndWritePositionsAreIndependent) {
  TDataBlock block;
  const std::array<uint8_t, 6> data{1, 2, 3, 4, 5, 6};
  block.Write(data.data(), 6);
  EXPECT_EQ(block.ReadPos(), 8);
  std::array<uint8_t, 4> out{};
  EXPECT_EQ(block.Read(out.data(), 4), 4);
  // Reading leaves the write position at 8 + 6 = 14.
  EXPECT_EQ(block.WritePos(), 14);
  EXPECT_EQ(out, (std::array<uint8_t, 4>{1, 2, 3, 4}));
  // Only 2 bytes are left: a short read, not an error.
  EXPECT_EQ(block.Read(out.data(), 4), 2);
  EXPECT_EQ(out[0], 5);
  EXPECT_EQ(out[1], 6);
  EXPECT_EQ(block.ReadPos(), 14);
  EXPECT_EQ(block.Read(out.data(), 4), 0);
  // Appends at 14, exactly where reading stopped, so the two new bytes become readable without any
  // reset.
  block.Write(data.data(), 2);
  EXPECT_EQ(block.ReadPos(), 14);
  EXPECT_EQ(block.Read(out.data(), 4), 2);
}

TEST(DataBlockTest, SetDataSizeKeepsContentAndPositions) {
  TDataBlock block;
  const std::array<uint8_t, 3> data{9, 8, 7};
  block.Write(data.data(), 3);
  // Growing pads with zeros but does not move the write position, which stays at 8 + 3 = 11. The
  // next Write would therefore go into the padding, not behind it.
  block.SetDataSize(10);
  EXPECT_EQ(block.DataSize(), 10);
  EXPECT_EQ(block.WritePos(), 11);
  const uint8_t* m = block.Memory();
  EXPECT_EQ(std::vector<uint8_t>(m + 8, m + 18),
            (std::vector<uint8_t>{9, 8, 7, 0, 0, 0, 0, 0, 0, 0}));
  block.SetDataSize(1);
  EXPECT_EQ(block.DataSize(), 1);
  EXPECT_EQ(block.Memory()[8], 9);
}

TEST(DataBlockTest, StreamOutlivesTheBlock) {
  std::shared_ptr<ByteBuffer> stream;
  {
    TDataBlock block;
    block.SetSignature(0xDA03);
    const int32_t v = 0x11223344;
    block.Write(&v, 4);
    stream = block.Stream();
    // The buffer is shared, and disowning it lets it live on unchanged once the block is
    // destroyed. Its length field already says 4, although the test never called Memory.
    block.DisownStream();
    EXPECT_TRUE(block.StreamDisowned());
  }
  ASSERT_EQ(stream->size(), 12u);
  EXPECT_EQ(std::vector<uint8_t>(stream->begin(), stream->end()),
            (std::vector<uint8_t>{0x03, 0xDA, 0, 0, 4, 0, 0, 0, 0x44, 0x33, 0x22, 0x11}));
}

// With checkLength set, the header's length must equal the number of bytes behind the header.
// Without it the two may differ: the header that claims 5 with 4 bytes present returns 5, the
// claim, while DataSize is 4, the bytes really there. The signature is checked in either mode.
TEST(DataBlockTest, LoadFromBuffer) {
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    bool checkLength;
    bool fails;
    int32_t returned;
    int32_t dataSize;
  };
  const std::vector<Case> cases = {
      {"shorter than a header", {0x02, 0xDA, 0, 0, 0, 0, 0}, true, true, 0, 0},
      {"empty checked block", {0x02, 0xDA, 0, 0, 0, 0, 0, 0}, true, false, 0, 0},
      {"invalid signature", {0x34, 0x12, 0, 0, 0, 0, 0, 0}, false, true, 0, 0},
      {"length disagrees", {0x02, 0xDB, 0, 0, 5, 0, 0, 0, 1, 2, 3, 4}, true, true, 0, 0},
      {"length not compared", {0x02, 0xDB, 0, 0, 5, 0, 0, 0, 1, 2, 3, 4}, false, false, 5, 4},
      {"length agrees", {0x02, 0xDB, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4}, true, false, 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TDataBlock block;
    if (c.fails) {
      try {
        block.LoadFromBuffer(c.input.data(), static_cast<int32_t>(c.input.size()), c.checkLength);
        ADD_FAILURE() << "no error";
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), std::string(SInvalidDataPacket).c_str());
      }
      continue;
    }
    EXPECT_EQ(
        block.LoadFromBuffer(c.input.data(), static_cast<int32_t>(c.input.size()), c.checkLength),
        c.returned);
    EXPECT_EQ(block.DataSize(), c.dataSize);
    EXPECT_EQ(block.Signature(), c.input[0] | c.input[1] << 8);
    std::vector<uint8_t> data(static_cast<size_t>(c.dataSize));
    EXPECT_EQ(block.Read(data.data(), c.dataSize), c.dataSize);
    EXPECT_EQ(data, std::vector<uint8_t>(c.input.begin() + 8, c.input.end()));
  }
}

TEST(DataBlockTest, SignatureSetBeforeTheLengthIsChecked) {
  TDataBlock block;
  const std::vector<uint8_t> input{0x04, 0xDB, 0, 0, 9, 0, 0, 0, 1};
  // The header claims 9 bytes and one follows, so the load fails, yet the signature has already
  // been replaced. After a failed load a block is not in its earlier state.
  EXPECT_THROW(block.LoadFromBuffer(input.data(), 9, true), Exception);
  EXPECT_EQ(block.Signature(), 0xDB04);
}

TEST(DataBlockTest, TakeBufferLeavesTheReadPartBehind) {
  TDataBlock block;
  block.SetSignature(0xDB02);
  const std::array<uint8_t, 6> data{1, 2, 3, 4, 5, 6};
  block.Write(data.data(), 6);
  // Moves the read position to 8 + 2 = 10, which TakeBuffer reports as the offset of the unread
  // data within the buffer it hands over.
  block.Skip(2);
  size_t offset = 0;
  auto taken = block.TakeBuffer(offset);
  EXPECT_EQ(offset, 10u);
  EXPECT_EQ(std::vector<uint8_t>(taken->begin() + offset, taken->end()),
            (std::vector<uint8_t>{3, 4, 5, 6}));
  EXPECT_EQ(block.Signature(), 0xDB02);
  // The block keeps only the two bytes already read, so it stays usable but has nothing left to
  // read.
  EXPECT_EQ(block.DataSize(), 2);
  EXPECT_EQ(block.Remaining(), 0);
}

}  // namespace
}  // namespace morvex

namespace morvex {
namespace {

TEST(ReceiveBufferTest, SpareIsReusedOnlyWhenItFits) {
  // Drops a spare left by an earlier test, which could otherwise be handed to the first buffer.
  ReleaseSpareReceiveBuffer();
  constexpr size_t kMiB = size_t{1} << 20;
  const uint8_t* first;
  {
    ByteBuffer a(32 * kMiB);
    std::fill(a.begin(), a.end(), 1);
    first = a.data();
  }
  // Too large for the spare: a buffer of its own, filled to the end.
  ByteBuffer b(40 * kMiB);
  std::fill(b.begin(), b.end(), 2);
  EXPECT_NE(b.data(), first);
  ByteBuffer c(20 * kMiB);
  // The 32 MiB freed at the end of the scope became the spare, and 20 MiB is close enough to be
  // given that memory.
  EXPECT_EQ(c.data(), first);
  std::fill(c.begin(), c.end(), 3);
  // Far smaller than the spare would be: not given out.
  const uint8_t* second = b.data();
  b = ByteBuffer();
  // Giving up b frees 40 MiB. A request for 17 MiB does not get it, whereas 20 out of 32 was
  // accepted: a small buffer must not tie up a much larger one.
  ByteBuffer d(17 * kMiB);
  EXPECT_NE(d.data(), second);
  std::fill(d.begin(), d.end(), 4);
  // The last byte of c is intact after d was filled, so the two do not overlap.
  EXPECT_EQ(c[20 * kMiB - 1], 3);
  ReleaseSpareReceiveBuffer();
}

}  // namespace
}  // namespace morvex
